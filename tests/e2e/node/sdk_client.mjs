// A gRPC client of the FeatureEvaluation service written as an SDK author in another language
// would write one: it loads proto/cindral.proto at run time and speaks through @grpc/grpc-js.
//
//   node sdk_client.mjs <path of cindral.proto> <host:port> '<calls as JSON>'
//
// The calls are a JSON list of {"method", "request", "gzip"?}; they run one after another and
// each prints one JSON line {"code", "message", "reply"} (reply null on failure). "gzip" sends
// the request compressed.
import grpc from '@grpc/grpc-js';
import protoLoader from '@grpc/proto-loader';

const [protoPath, target, callsText] = process.argv.slice(2);
const definition = protoLoader.loadSync(protoPath, {
  keepCase: true,
  longs: String,
  enums: Number,
  defaults: true,
  oneofs: true,
});
const { FeatureEvaluation } = grpc.loadPackageDefinition(definition).cindral;

const plain = new FeatureEvaluation(target, grpc.credentials.createInsecure());
// 2 is gzip in grpc-js's numbering of compression algorithms.
const gzip = new FeatureEvaluation(target, grpc.credentials.createInsecure(), {
  'grpc.default_compression_algorithm': 2,
});

function unary(client, method, request) {
  return new Promise((resolve) => {
    const deadline = new Date(Date.now() + 20000);
    client[method](request, { deadline }, (error, reply) => {
      if (error) resolve({ code: error.code, message: error.details, reply: null });
      else resolve({ code: 0, message: '', reply });
    });
  });
}

for (const call of JSON.parse(callsText)) {
  const client = call.gzip ? gzip : plain;
  const outcome = await unary(client, call.method, call.request);
  process.stdout.write(JSON.stringify(outcome) + '\n');
}
plain.close();
gzip.close();
