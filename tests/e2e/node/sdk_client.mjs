// A gRPC client of the FeatureEvaluation service written as an SDK author in another language
// would write one: it loads proto/cindral.proto at run time and speaks through @grpc/grpc-js.
//
//   node sdk_client.mjs <path of cindral.proto> <host:port> '<calls as JSON>'
//
// The calls are a JSON list of {"method", "request", "gzip"?}; they run one after another and
// each prints one JSON line {"code", "message", "reply"} (reply null on failure). "gzip" sends
// the request compressed.
//
// A StreamUpdates call sends `request` as its subscribe message and prints one line
// {"action", "key"} per update received, as it arrives; it ends itself (cancelling the call) once
// an UPSERT of the key `until_upsert` has arrived, then prints {"code", "message"} with the end.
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

function stream(client, subscribe, untilUpsert) {
  return new Promise((resolve) => {
    const call = client.StreamUpdates();
    let cancelled = false;
    call.on('data', (update) => {
      // What was already on its way when the call was cancelled is not reported.
      if (cancelled) return;
      const key = update.feature ? update.feature.key : update.feature_key;
      process.stdout.write(JSON.stringify({ action: update.action, key }) + '\n');
      if (update.action === 0 && key === untilUpsert && !cancelled) {
        cancelled = true;
        call.cancel();
      }
    });
    call.on('error', (error) => resolve({ code: error.code, message: error.details }));
    call.on('end', () => resolve({ code: 0, message: '' }));
    call.write({ subscribe });
  });
}

for (const call of JSON.parse(callsText)) {
  const client = call.gzip ? gzip : plain;
  const outcome =
    call.method === 'StreamUpdates'
      ? await stream(client, call.request, call.until_upsert)
      : await unary(client, call.method, call.request);
  process.stdout.write(JSON.stringify(outcome) + '\n');
}
plain.close();
gzip.close();
