import type { Term } from '../index';

/** A term as io_lib:format("~0tp", [Term]) prints it under `erl +pc unicode`, on one line. */
export function format(term: Term): string;
/** The term an Erlang text stands for (what erl_parse:parse_term reads), with or without its final dot. */
export function parse(text: string): Term;
/** -1, 0 or 1: a before, as (a == b), or after b in Erlang's term order. */
export function compare(a: Term, b: Term): -1 | 0 | 1;
/** a =:= b: the same term (1 and 1.0 differ). */
export function equals(a: Term, b: Term): boolean;
/** What format and parse throw for a value that is no term, or a text that is none. */
export class ErlangFormError extends Error {}
