// The reference: a minimal DevTools client (ws) that asks one page for
// Page.captureScreenshot N times, one after another, and prints the median
// and mean in milliseconds as JSON.
//   node direct_screenshot.mjs WS_MODULE_DIR ws://127.0.0.1:PORT/devtools/page/ID N
import { createRequire } from 'node:module';
const require = createRequire(process.argv[2] + '/');
const WebSocket = require('ws');
const [url, count] = [process.argv[3], Number(process.argv[4])];
const ws = new WebSocket(url, { perMessageDeflate: false, maxPayload: 64 * 1024 * 1024 });
let id = 0;
const waiting = new Map();
ws.on('message', (data) => {
  const m = JSON.parse(data.toString());
  const done = waiting.get(m.id);
  if (done) { waiting.delete(m.id); done(m); }
});
const send = (method, params) => new Promise((resolve) => {
  waiting.set(++id, resolve);
  ws.send(JSON.stringify({ id, method, params }));
});
ws.on('open', async () => {
  const params = { format: 'jpeg', quality: 70, captureBeyondViewport: false };
  for (let i = 0; i < 3; i++) await send('Page.captureScreenshot', params);
  const times = [];
  for (let i = 0; i < count; i++) {
    const start = process.hrtime.bigint();
    const answer = await send('Page.captureScreenshot', params);
    if (!answer.result || typeof answer.result.data !== 'string') { console.error('no screenshot'); process.exit(1); }
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  times.sort((a, b) => a - b);
  const mean = times.reduce((a, b) => a + b, 0) / times.length;
  console.log(JSON.stringify({ median_ms: times[Math.floor(times.length / 2)], mean_ms: mean }));
  ws.close();
});
ws.on('error', (e) => { console.error(String(e)); process.exit(1); });
