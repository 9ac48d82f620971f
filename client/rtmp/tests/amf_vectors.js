// Writes AMF0 and AMF3 test vectors made by independent npm encoders, one "name hex" per line.
// Usage: node amf_vectors.js <node_modules folder> <output file>
'use strict';
const fs = require('fs');
const path = require('path');

const [modules, output] = process.argv.slice(2);
const { AMF0 } = require(path.join(modules, 'amf0-ts'));
const { AMF3, Stream } = require(path.join(modules, 'amf3-ts'));
const { Serializer } = require(path.join(modules, 'amf3-ts', 'dist', 'core', 'serializer'));

class Person {
  constructor(name, age) {
    this.name = name;
    this.age = age;
  }
}
// Only for AMF0: this library writes the sealed members of AMF3 objects interleaved with their
// values, which is not the AMF3 format; sealed members are tested with hand-made bytes.
AMF0.registerClassAlias('com.example.Person', Person);

// The library's own writeObject starts fresh reference tables; an externalizable class must
// write its content with the tables of the value around it, as Flash does.
let current = null;
class ArrayCollection {
  constructor(source) {
    this.source = source;
  }
  writeExternal() {
    current.serialize(this.source);
  }
  readExternal() {}
}
AMF3.registerClassAlias('flex.messaging.io.ArrayCollection', ArrayCollection);

function amf3(value) {
  current = new Serializer({ stream: new Stream(), mapping: AMF3.mapping });
  return Buffer.from(current.serialize(value));
}
const amf0 = (value) => Buffer.from(AMF0.stringify(value));

const when = new Date(Date.UTC(2011, 2, 5, 14, 3, 9, 250));
const shared = { id: 1 };
const bytes = new Stream();
[0, 255, 1].forEach((b) => bytes.writeUnsignedByte(b));

const vectors = {
  amf0_command: Buffer.concat([
    amf0('connect'),
    amf0(1),
    amf0({
      app: 'live',
      flashVer: 'LNX 9,0,124,2',
      tcUrl: 'rtmp://127.0.0.1:1935/live',
      fpad: false,
      capabilities: 15,
      audioCodecs: 3191,
      objectEncoding: 3,
    }),
    amf0(null),
    amf0('\u4f60\u597d'),
  ]),
  amf0_ecma: amf0(Object.assign([], ['a', 'b'], { Key: 'Value' })),
  amf0_nested: amf0({ a: { b: { c: [1.5, -2] } }, t: true, u: undefined }),
  amf0_date: amf0(when),
  amf0_typed: amf0(new Person('Ann', 18)),
  amf0_reference: amf0({ x: shared, y: shared }),
  amf3_anonymous: amf3({ a: 1, b: 'x', c: { d: true }, e: -1, f: 1.5, g: null, h: 2 ** 29 }),
  // The second anonymous object names the first one's traits by reference.
  amf3_dynamic: amf3([{ a: 1 }, { b: 'x' }, 'x']),
  amf3_references: amf3({ ref1: shared, ref2: shared, s1: 'same', s2: 'same' }),
  amf3_mixed: amf3(Object.assign([], [1, 2, 3], { Key: 'Value' })),
  amf3_collections: amf3([new ArrayCollection(['x', 'y']), new ArrayCollection([3]), 'x']),
  amf3_payloads: amf3([when, bytes, when]),
};

fs.writeFileSync(output, Object.entries(vectors).map(([name, b]) => `${name} ${b.toString('hex')}\n`).join(''));
