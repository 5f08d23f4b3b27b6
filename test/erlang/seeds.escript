#!/usr/bin/env escript
%% -*- erlang -*-
%% A few terms made by this Erlang node, for test/mutation.test.js to mutate:
%% one base64 line per term, each term written with term_to_binary/2 as is,
%% with {minor_version, 0} and compressed.
main(_) ->
  Port = hd(erlang:ports()),
  Terms = [self(), make_ref(), Port, fun lists:map/2, fun() -> ok end, math:pi(), 1.0e300,
           'café', '日本', "string", <<"bin">>, <<1:3>>, [a | b], lists:seq(1, 40),
           maps:from_list([{K, K * K} || K <- lists:seq(1, 40)]), #{{1, 2} => [x], "k" => 3.5},
           {self(), [make_ref()], #{Port => <<>>}}, 1 bsl 100, -(1 bsl 2000)],
  Encoded = [term_to_binary(T, O) || T <- Terms,
             O <- [[], [{minor_version, 0}], [compressed]]],
  [io:format("~s~n", [base64:encode(B)]) || B <- Encoded].
