'use strict';
// The source is layered, each layer on the ones below it only: core (no
// Node-API at all) <- host <- reader, writer <- addon. An include that
// points up, or from reader to writer or back, fails here; one of a
// Node-API header in core fails the build as well.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const src = path.join(__dirname, '..', 'src');
const RANK = { core: 0, host: 1, reader: 2, writer: 2, addon: 3 };

function sources() {
  const out = [];
  for (const layer of fs.readdirSync(src)) {
    const dir = path.join(src, layer);
    if (!fs.statSync(dir).isDirectory()) continue;
    for (const name of fs.readdirSync(dir)) {
      if (/\.(h|cpp)$/.test(name)) out.push({ layer, file: `${layer}/${name}`, text: fs.readFileSync(path.join(dir, name), 'utf8') });
    }
  }
  return out;
}

test('every include points to the same layer or one below', () => {
  const files = sources();
  assert.deepEqual([...new Set(files.map((f) => f.layer))].sort(), Object.keys(RANK).sort());
  const wrong = [];
  for (const { layer, file, text } of files) {
    for (const [, target] of text.matchAll(/^#include "([^"]+)"/gm)) {
      const to = target.split('/')[0];
      if (!(to in RANK)) wrong.push(`${file}: "${target}" is in no layer`);
      else if (to !== layer && RANK[to] >= RANK[layer]) wrong.push(`${file} -> ${target}`);
    }
    if (layer === 'core' && /^#include <(node_api|js_native_api)/m.test(text)) {
      wrong.push(`${file} includes a Node-API header`);
    }
  }
  assert.deepEqual(wrong, []);
});
