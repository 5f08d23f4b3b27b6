'use strict';
// Deterministic datasets shaped like real traffic. Every run builds the same
// values from the same seed.

function prng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const WORDS = ['hello', 'world', 'deploy', 'ready', 'ok', 'merci', 'déjà', 'vu', 'naïve',
  'Grüße', 'こんにちは', '世界', 'спасибо', 'ünïcödé', 'queue', 'node', 'beam', 'elixir',
  'erlang', 'message', 'gateway', 'shard', '🙂', '🚀', 'tschüss', 'ça', 'va'];

function sentence(rand, words) {
  const out = [];
  for (let i = 0; i < words; i++) out.push(WORDS[Math.floor(rand() * WORDS.length)]);
  return out.join(' ');
}

const snowflake = (rand) => String(1e17 + Math.floor(rand() * 9e17));

function user(rand) {
  return {
    id: snowflake(rand),
    username: `user_${Math.floor(rand() * 100000)}`,
    avatar: rand() < 0.7 ? Math.floor(rand() * 2 ** 52).toString(16).padStart(13, '0') : null,
    discriminator: String(Math.floor(rand() * 10000)).padStart(4, '0'),
    bot: rand() < 0.05,
    public_flags: Math.floor(rand() * 256),
  };
}

function message(rand) {
  return {
    id: snowflake(rand),
    channel_id: snowflake(rand),
    author: user(rand),
    content: sentence(rand, 3 + Math.floor(rand() * 20)),
    timestamp: new Date(1.7e12 + Math.floor(rand() * 1e10)).toISOString(),
    edited_timestamp: null,
    tts: false,
    mention_everyone: rand() < 0.02,
    mentions: Array.from({ length: Math.floor(rand() * 3) }, () => user(rand)),
    attachments: [],
    embeds: rand() < 0.2 ? [{ type: 'rich', title: sentence(rand, 4), color: 3447003 }] : [],
    reactions: Array.from({ length: Math.floor(rand() * 3) },
      () => ({ emoji: { id: null, name: '👍' }, count: 1 + Math.floor(rand() * 20), me: false })),
    pinned: false,
    type: 0,
    flags: 0,
  };
}

// A chat-gateway dispatch event carrying a batch of messages, about 50 KB.
function gateway(rand) {
  return {
    op: 0, s: 4242, t: 'MESSAGE_CREATE_BATCH',
    d: { guild_id: snowflake(rand), shard: [3, 16],
      messages: Array.from({ length: 72 }, () => message(rand)) },
  };
}

// One small message, about 300 bytes.
function small(rand) {
  return { op: 0, s: 17, t: 'TYPING_START', d: {
    channel_id: snowflake(rand), guild_id: snowflake(rand), user_id: snowflake(rand),
    timestamp: 1700000000, member: { nick: 'déjà vu', roles: [snowflake(rand)], mute: false,
      deaf: false, joined_at: '2023-11-14T22:13:20.000Z' } } };
}

// 100k numbers: small integers, 32-bit integers and doubles.
function numbers(rand) {
  return Array.from({ length: 100000 }, (_, i) => {
    if (i % 3 === 0) return Math.floor(rand() * 256);
    if (i % 3 === 1) return Math.floor(rand() * 2 ** 32) - 2 ** 31;
    return (rand() - 0.5) * 1e6;
  });
}

// 10k short strings and some long UTF-8 texts.
function strings(rand) {
  const out = Array.from({ length: 10000 }, () => sentence(rand, 1 + Math.floor(rand() * 3)));
  for (let i = 0; i < 20; i++) out.push(sentence(rand, 2000));
  return out;
}

// One 4 MB string of mixed ASCII and non-ASCII text.
function bigString(rand) {
  let text = '';
  while (text.length < 4 * 1024 * 1024) text += sentence(rand, 1000) + '\n';
  return text.slice(0, 4 * 1024 * 1024);
}

// Erlang-style records: 20k nested tuples of short strings and integers.
function records(rand) {
  return Array.from({ length: 20000 }, (_, i) => ['user', i, `name${i}`,
    ['address', sentence(rand, 2), Math.floor(rand() * 99999)],
    ['stats', Math.floor(rand() * 1000), Math.floor(rand() * 2 ** 31), rand() < 0.5]]);
}

// Erlang-style records as nested arrays, as a service mirrors an order
// system's: 20k orders, one in ten a shorter refund.
const STATUSES = ['new', 'paid', 'shipped', 'delivered', 'cancelled'];
const CITIES = ['Paris', 'Berlin', 'Lisboa', 'Osaka', 'Toronto', 'Nairobi'];
function orders(rand) {
  const int = (n) => Math.floor(rand() * n);
  return Array.from({ length: 20000 }, (_, i) => {
    if (rand() < 0.1) return ['refund', i, int(1e6), STATUSES[int(5)], int(100)];
    const geo = ['geo', rand() * 180 - 90, rand() * 360 - 180, ['tags', `t${int(50)}`, `t${int(50)}`]];
    const address = ['address', CITIES[int(CITIES.length)], `street_${int(500)}`, int(9999), geo];
    return ['order', i, int(1e9), STATUSES[int(5)], 1 + int(20),
      ['customer', int(1e6), `cust_${String(int(1e6)).padStart(6, '0')}`, address],
      [['line', int(1000), int(100)], ['line', int(1000), int(100)]]];
  });
}

// Short ASCII strings, and a few long texts in which 20% to 70% of the
// words are not ASCII.
const ASCII_WORDS = WORDS.filter((w) => /^[\x00-\x7f]*$/.test(w));
const OTHER_WORDS = WORDS.filter((w) => !/^[\x00-\x7f]*$/.test(w));
function texts(rand) {
  const pick = (list) => list[Math.floor(rand() * list.length)];
  const out = Array.from({ length: 10000 }, () => `${pick(ASCII_WORDS)}_${Math.floor(rand() * 1e6)}`);
  for (const [chars, share] of [[2000, 0.2], [8000, 0.35], [20000, 0.5], [40000, 0.6], [60000, 0.7]]) {
    let text = '';
    while (text.length < chars) text += `${rand() < share ? pick(OTHER_WORDS) : pick(ASCII_WORDS)} `;
    out.push(text.slice(0, chars));
  }
  return out;
}

// (New sets go last: each set's seed is its place in this list.)
const BUILDERS = { gateway, small, numbers, strings, bigString, records, orders, texts };

// The same records as an Erlang program holds them, for the exact mapping:
// tagged tuples, the tags atoms.
function recordsAsTuples(value, { atom, tuple }) {
  const user = atom('user'), address = atom('address'), stats = atom('stats');
  return value.map(([, id, name, [, street, zip], [, a, b, c]]) =>
    tuple(user, id, name, tuple(address, street, zip), tuple(stats, a, b, c)));
}

// Each dataset's value, and `exact`: what the exact mapping is measured on
// (the same value, but for records made tuples).
function makeDatasets(names = Object.keys(BUILDERS), terms = require('..')) {
  const all = Object.keys(BUILDERS);
  return names.map((name) => {
    // Seeded by its place among all the sets, so --only measures the same values.
    const value = BUILDERS[name](prng(1234 + all.indexOf(name)));
    return { name, value, exact: name === 'records' ? recordsAsTuples(value, terms) : value };
  });
}

module.exports = { makeDatasets, BUILDERS };
