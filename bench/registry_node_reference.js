// The side-by-side reference for bench/registry_load: Node's own HTTP
// server (one thread, keep-alive) answering GET /lookup/NAME with a fixed
// reply of the registry's shape and headers, from memory. It measures the
// cost of an HTTP stack we did not write, with no lookup behind it.
// Prints {"event":"listening","port":N} like the registry.
const http = require('http');

const reply = JSON.stringify({ pubkey: 'ab'.repeat(32), username: 'user0' });
const server = http.createServer((req, res) => {
  if (req.method === 'GET' && req.url.startsWith('/lookup/')) {
    res.writeHead(200, {
      'Server': 'node-reference',
      'Access-Control-Allow-Origin': '*',
      'Content-Type': 'application/json',
      'Cache-Control': 'no-store',
      'Content-Length': Buffer.byteLength(reply),
    });
    res.end(reply);
  } else {
    res.writeHead(404, { 'Content-Type': 'application/json' });
    res.end('{"error":"not found"}');
  }
});
server.keepAliveTimeout = 30000;
server.listen(0, '127.0.0.1', () => {
  console.log(JSON.stringify({ event: 'listening', port: server.address().port }));
});
process.on('SIGTERM', () => process.exit(0));
