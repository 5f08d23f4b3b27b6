#!/usr/bin/env escript
%% -*- erlang -*-
%% Reads the cases file written by the JavaScript side, one case a line:
%%   V <hex of encoded term> <Erlang expression of the term it must be>
%%   R <hex of encoded term>      (a term this node must refuse)
%% decodes each with binary_to_term(Bin, [safe]) and prints, one line per
%% case in order, "<n> ok" or "<n> bad <what went wrong>".
-mode(compile).

main([File]) ->
    {ok, Data} = file:read_file(File),
    Lines = binary:split(Data, <<"\n">>, [global, trim_all]),
    Numbered = lists:zip(lists:seq(1, length(Lines)), Lines),
    io:put_chars([[integer_to_list(N), " ", one_line(check(L)), "\n"] || {N, L} <- Numbered]).

check(<<"V ", Rest/binary>>) ->
    [Hex, Source] = binary:split(Rest, <<" ">>),
    Bin = binary:decode_hex(Hex),
    case {decode(Bin), eval(Source)} of
        {{ok, Got}, {ok, Expected}} when Got =:= Expected -> "ok";
        {{ok, Got}, {ok, Expected}} ->
            io_lib:format("bad got ~W expected ~W", [Got, 12, Expected, 12]);
        {Decoded, Evaluated} ->
            io_lib:format("bad decode ~W source ~W", [Decoded, 12, Evaluated, 12])
    end;
check(<<"R ", Hex/binary>>) ->
    case decode(binary:decode_hex(Hex)) of
        {error, badarg} -> "ok";
        Other -> io_lib:format("bad not refused: ~W", [Other, 12])
    end.

decode(Bin) ->
    try {ok, binary_to_term(Bin, [safe])} catch Class:Reason -> {Class, Reason} end.

eval(Source) ->
    try
        {ok, Tokens, _} = erl_scan:string(binary_to_list(Source) ++ "."),
        {ok, Exprs} = erl_parse:parse_exprs(Tokens),
        {value, Value, _} = erl_eval:exprs(Exprs, erl_eval:new_bindings()),
        {ok, Value}
    catch Class:Reason -> {Class, Reason}
    end.

one_line(Text) -> string:replace(lists:flatten(Text), "\n", " ", all).
