'use strict';
// Erlang's own syntax for terms, both ways, over the values of the exact
// mapping (decode(bytes, { exact: true }), encode(value, { exact: true })).
//
// toErlangText prints a term as io:format("~tp~n", [Term]) prints it in a
// node started with `erl +pc unicode`, on one line (as ~0tp does): strings
// and binaries of printable Unicode text as "text" and <<"text"/utf8>>,
// floats in their shortest round-trip form, map keys in the order Erlang
// sorts them. Three choices of its own, each so that Erlang reads the text
// back as the same term on any release: the atoms maybe and else are
// quoted (they are reserved words from OTP 27 on); a fun's module and
// function are quoted as atoms are (~p writes fun fun:end/3, and non-ASCII
// names as their UTF-8 bytes); and a map of more than 32 keys is printed
// in key order too, where ~p shows its hash order. Pids, ports,
// references and local funs print as ~p shows them (<0.9.0>, #Port<0.3>,
// #Ref<0.1.2.3>, #Fun<m.0.123>): Erlang has no literal for them, so that
// text cannot be read back. erlangChunks gives the same text in chunks.
//
// fromErlangText reads what erl_parse:parse_term reads: numbers (16#FF,
// $a, 1_000, -1.5e3), atoms, strings, binaries with literal segments,
// lists (proper or not), tuples, maps and fun M:F/A, with or without a
// final dot, within the bounds of LIMITS.
//
// Both walk the term with a stack of their own, not recursion, so terms
// of any depth the exact mapping takes fit.

const { ErlangFormError } = require('./terms');
const { toErlangText, erlangChunks, erlangTextUpTo, floatText, atomText } = require('./print');
const { fromErlangText } = require('./read');
const { LIMITS } = require('./lex');

module.exports = { toErlangText, erlangChunks, erlangTextUpTo, fromErlangText, floatText, atomText, ErlangFormError, LIMITS };
