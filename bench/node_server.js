// The same two endpoints on Node's http module, for comparison.
const http = require('http');
const health = '{"status":"ok"}\n';
const hello = '{"message":"hello"}\n';
const server = http.createServer((req, res) => {
  const body = req.url === '/health' ? health : hello;
  res.writeHead(200, {'Content-Type': 'application/json; charset=utf-8',
                      'Content-Length': Buffer.byteLength(body)});
  res.end(req.method === 'HEAD' ? undefined : body);
});
// Idle kept-alive connections stay open as long as the other servers keep theirs.
server.keepAliveTimeout = 60000;
server.listen(Number(process.argv[2]), '127.0.0.1');
