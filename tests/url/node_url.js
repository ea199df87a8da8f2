// Reads one JSON record per line ({"input": text, "base": text or null}) and
// writes, for each, the parts of Node's WHATWG URL, or {"failure": true}.
'use strict';
const readline = require('node:readline');
const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
const out = [];
lines.on('line', (line) => {
  if (line.trim() === '') return;
  const { input, base } = JSON.parse(line);
  try {
    const u = base === null ? new URL(input) : new URL(input, base);
    out.push(JSON.stringify({
      href: u.href, origin: u.origin, protocol: u.protocol, username: u.username, password: u.password,
      host: u.host, hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash,
    }));
  } catch (e) {
    out.push(JSON.stringify({ failure: true }));
  }
});
lines.on('close', () => { process.stdout.write(out.join('\n') + '\n'); });
