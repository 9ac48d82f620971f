'use strict';
// A stand-in for the service's login and query services: Hessian 1.0 calls in HTTP
// POST bodies, answered on 127.0.0.1. Values are read and written by hessian.js; the
// call and reply envelopes are built here from the Hessian 1.0 wire format.
//
//   node server.js --port-file FILE [--port N]
//
// The port actually bound is written to FILE. The query string of a request path
// switches how it is answered:
//   mode=fault      a Hessian fault reply
//   mode=wrongtype  an Integer 5 whatever the method
//   mode=truncated  a 200 answer that announces the whole reply and breaks off half-way
//   mode=slow       the answer after delay=MS milliseconds (default 60000)
//   mode=garbage    a 200 answer whose body is not a Hessian reply
//   mode=empty      a 200 answer with no body
//   mode=guestfull  anonymousLogin hands out the key of a full guest list (user id -2)
//   status=N        the normal reply, but with HTTP status N
//
// Test helpers beside the service:
//   GET  /interop/last          the last call received, described (see describe())
//   GET  /interop/loggedout     the guest ids logged out so far
//   POST /interop/decode        a call decoded by hessian.js, described
//   GET or POST /interop/reply/NAME   a reply written by hessian.js (see replyCases)

const http = require('http');
const fs = require('fs');
const hessian = require('hessian.js');

const args = process.argv.slice(2);
function option(name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
}
const portFile = option('--port-file', null);
const port = Number(option('--port', '0'));
const MAX_BODY = 1 << 20;

// ---- wire envelopes -------------------------------------------------------

// A decoder that keeps the Hessian type of every value ({$class, $}). hessian.js
// reads the keys of an untyped map ('M' without 't') with types too and then uses
// them as property names ("[object Object]"); keys are strings, so read them plain.
function typedDecoder(buf) {
  const decoder = new hessian.DecoderV1(buf);
  decoder._readSparseObject = function (withType) {
    const obj = {};
    while (this.byteBuffer.getChar(this.byteBuffer.position()) !== 'z') {
      const key = this.read(false);
      obj[key] = this.read(withType);
    }
    this.byteBuffer.position(this.byteBuffer.position() + 1);
    return withType ? { $class: 'java.util.HashMap', $: obj } : obj;
  };
  return decoder;
}

// call ::= c x01 x00 header* m b16 b8 method-string (arg)* z
function parseCall(buf) {
  if (buf.length < 6 || buf[0] !== 0x63 || buf[1] !== 1 || buf[2] !== 0) throw new Error('not a Hessian 1.0 call');
  let pos = 3;
  const decoder = typedDecoder(buf);
  while (buf[pos] === 0x48) { // 'H' header: name string, then a value
    const len = buf.readUInt16BE(pos + 1);
    pos += 3 + len;
    decoder.position(pos);
    decoder.read();
    pos = decoder.position();
  }
  if (buf[pos] !== 0x6d) throw new Error('no method in call');
  const len = buf.readUInt16BE(pos + 1);
  const method = buf.slice(pos + 3, pos + 3 + len).toString('utf8');
  pos += 3 + len;
  decoder.position(pos);
  const values = [];
  while (decoder.position() < buf.length && buf[decoder.position()] !== 0x7a) values.push(decoder.read(true));
  if (decoder.position() !== buf.length - 1) throw new Error('call does not end with z');
  return { method, args: values };
}

function encodeValue(value) {
  const encoder = new hessian.EncoderV1();
  encoder.write(value);
  return encoder.get();
}

// reply ::= r x01 x00 value z
function reply(value) {
  return Buffer.concat([Buffer.from([0x72, 1, 0]), encodeValue(value), Buffer.from('z')]);
}

// fault ::= r x01 x00 f (S "code" S code S "message" S message S "detail" M ... z) z
function faultReply(code, message, detail) {
  return Buffer.concat([
    Buffer.from([0x72, 1, 0, 0x66]),
    encodeValue('code'), encodeValue(code),
    encodeValue('message'), encodeValue(message),
    encodeValue('detail'), encodeValue(detail || {}),
    Buffer.from('z'),
  ]);
}

// ---- the service ----------------------------------------------------------

const users = {
  alice: { password: 'secret', id: 101, key: 'KEY-alice' },
  'Zoé': { password: 'pässwörd😀', id: 102, key: 'KEY-zoe' },
  '中文': { password: '密码', id: 103, key: '钥匙-中文' },
  locked: { password: 'x', id: 104, key: 'KEY-locked', locked: true },
};
const keys = { HIGH: { $class: 'long', $: 0x100000005 }, 'GUEST-FULL': { $class: 'long', $: -2 } };
for (const name of Object.keys(users)) keys[users[name].key] = { $class: 'long', $: users[name].id };
let guests = 0;
const loggedOut = [];

function plain(v) {
  return v && typeof v === 'object' && '$' in v ? v.$ : v;
}

function kind(v) {
  return v && typeof v === 'object' && '$class' in v ? v.$class : typeof v;
}

class Fault extends Error {
  constructor(code, message) { super(message); this.code = code; }
}

function expectArgs(call, kinds) {
  if (call.args.length !== kinds.length || call.args.some((a, i) => kind(a) !== kinds[i])) {
    throw new Fault('IllegalArgumentException', call.method + ' expects (' + kinds.join(', ') + ')');
  }
}

const methods = {
  remoteLogin(call) {
    expectArgs(call, ['java.lang.String', 'java.lang.String']);
    const [name, password] = call.args.map(plain);
    if (name === 'boom') return 'ERROR_INTERNAL';
    const user = Object.prototype.hasOwnProperty.call(users, name) ? users[name] : null;
    if (!user) return 'ERROR_NOUSER';
    if (user.locked) return 'ERROR_LOCK';
    if (user.password !== password) return 'ERROR_PASSWORD';
    return user.key;
  },
  anonymousLogin(call) {
    expectArgs(call, []);
    guests += 1;
    const key = 'GUEST-' + guests;
    keys[key] = { $class: 'long', $: 1000 + guests };
    return key;
  },
  anonymousLogout(call) {
    expectArgs(call, ['int']);
    loggedOut.push(plain(call.args[0]));
    return null;
  },
  getUserByAuthKey(call) {
    expectArgs(call, ['java.lang.String']);
    const key = plain(call.args[0]);
    return Object.prototype.hasOwnProperty.call(keys, key) ? keys[key] : { $class: 'long', $: -1 };
  },
  authKey(call) {
    expectArgs(call, ['java.lang.String']);
    const key = plain(call.args[0]);
    return Object.prototype.hasOwnProperty.call(keys, key) ? key : null;
  },
};

function answerCall(call) {
  const method = Object.prototype.hasOwnProperty.call(methods, call.method) ? methods[call.method] : null;
  if (!method) return faultReply('NoSuchMethodException', 'no method ' + call.method);
  try {
    return reply(method(call));
  } catch (e) {
    if (e instanceof Fault) return faultReply('ServiceException', '[' + e.code + ']' + e.message);
    throw e;
  }
}

// ---- descriptions, the same shape as the C++ tests' Describe() -------------

function hex(buf) {
  return Buffer.from(buf).toString('hex').toUpperCase();
}

function describe(v) {
  if (v === null || v === undefined) return 'N';
  if (Buffer.isBuffer(v)) return 'B' + v.length + ':' + hex(v.slice(0, 8));
  if (Array.isArray(v)) return '[' + v.map((x) => describe(x) + ',').join('') + ']';
  if (typeof v !== 'object' || !('$class' in v)) throw new Error('cannot describe ' + JSON.stringify(v));
  const c = v.$class;
  const x = v.$;
  if (x === null || x === undefined) return 'N';
  switch (c) {
  case 'int': return 'I' + x;
  case 'long': return 'L' + x;
  case 'double': return 'D' + x;
  case 'boolean': return x ? 'T' : 'F';
  case 'java.lang.String': {
    const size = Buffer.byteLength(x);
    return size > 100 ? 'S' + size + "'" + x.slice(0, 10) + "...'" : "S'" + x + "'";
  }
  case 'java.util.Date': return 'd' + new Date(x).getTime();
  }
  if (Array.isArray(x)) return '[' + x.map((y) => describe(y) + ',').join('') + ']';
  const names = Object.keys(x).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  return '{' + names.map((k) => k + '=' + describe(x[k]) + ',').join('') + '}';
}

function describeCall(call) {
  return call.method + '(' + call.args.map((a) => describe(a) + ',').join('') + ')';
}

// ---- replies written by hessian.js for the reader's tests -----------------

const shared = { $class: 'java.util.HashMap', $: { s: 'shared' } };
const replyCases = {
  map: () => reply({ b: 1, a: 'x', c: [true, false] }),
  typedmap: () => reply({ $class: 'com.tav.User', $: { id: { $class: 'long', $: 7 }, name: '中文' } }),
  list: () => reply([1, 'two', null, 2.5]),
  refs: () => reply([shared, shared]),
  binary: () => reply(Buffer.from(Array.from({ length: 70000 }, (_, i) => i % 251))),
  longstring: () => reply('x'.repeat(40000)),
  string32768: () => reply('y'.repeat(32768)),
  emoji: () => reply('a😀é中'),
  double: () => reply(-1.25),
  long: () => reply({ $class: 'long', $: -4294967296 }),
  int: () => reply(-7),
  date: () => reply(new Date(1700000000123)),
  null: () => reply(null),
  fault: () => faultReply('ServiceException', 'ERR42]bad key', { where: 'here' }),
  nested: () => reply({ list: [{ k: [1, [2, [3]]] }], when: new Date(5), bin: Buffer.from('hi') }),
};

// ---- HTTP -----------------------------------------------------------------

let last = 'none';

function send(res, status, body, type) {
  res.writeHead(status, { 'Content-Type': type || 'application/binary', 'Content-Length': body.length });
  res.end(body);
}

function handle(req, res, body) {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (req.method === 'GET' && url.pathname === '/interop/last') return send(res, 200, Buffer.from(last), 'text/plain');
  if (req.method === 'GET' && url.pathname === '/interop/loggedout') {
    return send(res, 200, Buffer.from(loggedOut.join(',')), 'text/plain');
  }
  if (url.pathname.startsWith('/interop/reply/')) {
    const name = url.pathname.slice('/interop/reply/'.length);
    if (!Object.prototype.hasOwnProperty.call(replyCases, name)) return send(res, 404, Buffer.from('no case'));
    return send(res, 200, replyCases[name]());
  }
  if (req.method !== 'POST') return send(res, 405, Buffer.from('POST only'));

  let call;
  try {
    call = parseCall(body);
  } catch (e) {
    return send(res, 400, Buffer.from(e.message), 'text/plain');
  }
  if (url.pathname === '/interop/decode') return send(res, 200, Buffer.from(describeCall(call)), 'text/plain');

  last = [req.url, req.headers['user-agent'] || '', req.headers['content-type'] || '',
    req.headers.accept || '', describeCall(call)].join('\n');

  const mode = url.searchParams.get('mode') || 'normal';
  const status = Number(url.searchParams.get('status') || '200');
  switch (mode) {
  case 'fault':
    return send(res, status, faultReply('ServiceException', 'switched to fault'));
  case 'wrongtype':
    return send(res, status, reply(5));
  case 'guestfull':
    if (call.method === 'anonymousLogin') return send(res, status, reply('GUEST-FULL'));
    return send(res, status, answerCall(call));
  case 'garbage':
    return send(res, status, Buffer.from('<html>not hessian</html>'));
  case 'empty':
    return send(res, status, Buffer.alloc(0));
  case 'truncated': {
    const whole = answerCall(call);
    res.writeHead(status, { 'Content-Type': 'application/binary', 'Content-Length': whole.length });
    res.write(whole.slice(0, Math.floor(whole.length / 2)));
    // Let the half reach the client, then break the connection.
    return setTimeout(() => res.destroy(), 50);
  }
  case 'slow': {
    const delay = Number(url.searchParams.get('delay') || '60000');
    const timer = setTimeout(() => send(res, status, answerCall(call)), delay);
    res.on('close', () => clearTimeout(timer));
    return undefined;
  }
  default:
    return send(res, status, answerCall(call));
  }
}

const server = http.createServer((req, res) => {
  const chunks = [];
  let size = 0;
  req.on('data', (chunk) => {
    size += chunk.length;
    if (size > MAX_BODY) {
      send(res, 413, Buffer.from('too large'));
      req.destroy();
      return;
    }
    chunks.push(chunk);
  });
  req.on('end', () => {
    if (size > MAX_BODY) return;
    try {
      handle(req, res, Buffer.concat(chunks));
    } catch (e) {
      send(res, 500, Buffer.from(String(e && e.stack)), 'text/plain');
    }
  });
});

server.listen(port, '127.0.0.1', () => {
  const bound = String(server.address().port);
  if (portFile) {
    fs.writeFileSync(portFile + '.tmp', bound);
    fs.renameSync(portFile + '.tmp', portFile);
  } else {
    console.log(bound);
  }
});

for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
