// Decodes one AMF0 value with an independent npm decoder and writes it as JSON, with arrays
// and dates spelled out so that nothing is lost.
// Usage: node amf0_check.js <node_modules folder> <input file> <output file>
'use strict';
const fs = require('fs');
const path = require('path');

const [modules, input, output] = process.argv.slice(2);
const { AMF0 } = require(path.join(modules, 'amf0-ts'));

function plain(value) {
  if (value instanceof Date) return { date: value.toISOString() };
  if (Array.isArray(value)) {
    const entries = {};
    for (const key of Object.keys(value)) entries[key] = plain(value[key]);
    return { array: entries };
  }
  if (value && typeof value === 'object') {
    const entries = {};
    for (const key of Object.keys(value)) entries[key] = plain(value[key]);
    return entries;
  }
  return value === undefined ? { undefined: true } : value;
}

const decoded = AMF0.parse(Array.from(fs.readFileSync(input)));
fs.writeFileSync(output, JSON.stringify(plain(decoded)));
