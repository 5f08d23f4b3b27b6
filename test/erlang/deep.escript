#!/usr/bin/env escript
%% -*- erlang -*-
%% Deep terms as Erlang builds them, for test/deep-exact.test.js: one line
%% per term, its name, then its term_to_binary in base64, plain and
%% compressed. The iolist is built the usual way, each step [Acc, Bin].
main(_) ->
  Iolist = fun(N) ->
    lists:foldl(fun(X, A) -> [A, integer_to_binary(X)] end, [], lists:seq(1, N))
  end,
  Terms = [{"iolist-2500", Iolist(2500)}, {"iolist-100000", Iolist(100000)}],
  [io:format("~s ~s ~s~n", [Name, base64:encode(term_to_binary(T)),
                            base64:encode(term_to_binary(T, [compressed]))])
   || {Name, T} <- Terms].
