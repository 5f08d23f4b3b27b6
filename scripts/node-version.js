'use strict';
// The module needs node_api_create_property_key_utf8, which Node.js has
// from 20.18 on the 20 line and from 22.9 on the 22 line.
const MINIMUM = { 20: [20, 18], 21: null, 22: [22, 9] };

function supported(version) {
  const [major, minor] = version.replace(/^v/, '').split('.').map(Number);
  if (major > 22) return true;
  const floor = MINIMUM[major];
  return floor !== undefined && floor !== null && minor >= floor[1];
}

function checkNodeVersion(version = process.version) {
  if (supported(version)) return;
  console.error(`vantrel: Node.js ${version} is not supported; it needs ^20.18.0 or >=22.9.0`);
  process.exit(1);
}

module.exports = { supported, checkNodeVersion };
