#!/usr/bin/env node
'use strict';
// The command line: lib/cli does the work.
require('../lib/cli').run();
