// A dashboard's live stream as the web UI opens one: a WebSocket through the `ws` package.
//
//   node dashboard_stream.mjs <ws URL> <frames>
//
// Prints each text frame it receives on a line of its own and ends (closing the stream) once
// `frames` have come; exits 1 when the stream ends or 30 s pass first.
import WebSocket from 'ws';

const [url, wanted] = process.argv.slice(2);
const socket = new WebSocket(url);
let received = 0;
const timer = setTimeout(() => {
  process.stderr.write('timed out\n');
  process.exit(1);
}, 30000);

socket.on('message', (data, isBinary) => {
  if (isBinary) return;
  process.stdout.write(data.toString() + '\n');
  received += 1;
  if (received >= Number(wanted)) {
    clearTimeout(timer);
    socket.close(1000, 'done');
  }
});
socket.on('close', () => process.exit(received >= Number(wanted) ? 0 : 1));
socket.on('error', (error) => {
  process.stderr.write(`${error.message}\n`);
  process.exit(1);
});
