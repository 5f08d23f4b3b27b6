#!/usr/bin/env escript
%% Writes the Erlang half of the decode fuzzer's seed corpus: term_to_binary
%% output of varied terms under several encoder options, plus a few framings
%% made by hand (nested compressed terms, deep nesting, identifier fields at
%% their limits). Each file is two mode bytes (see decode_fuzzer.cpp) and
%% the term.
%%   escript fuzz/make-corpus.escript [fuzz/corpus]
-mode(compile).

main(Args) ->
    Dir = case Args of [D] -> D; [] -> "fuzz/corpus" end,
    ok = filelib:ensure_dir(filename:join(Dir, "x")),
    Plain = [B || T <- terms(), B <- encodings(T)],
    Raw = handmade(),
    Seeds = dedupe(Plain ++ Raw),
    %% Mode 0 0 (no options) for every seed; big integers also with
    %% {bigintsAsStrings: true} (mode 2 0); a handful with refusals armed,
    %% without helpers, or on a small stack. Then every seed and the exact
    %% framings in exact mode (mode 0 4), some of them with refusals armed
    %% or without helpers too.
    Exact = dedupe(Seeds ++ exact_handmade()),
    Files = [{<<0, 0>>, S} || S <- Seeds]
        ++ [{<<2, 0>>, S} || S <- Seeds, has_big(S)]
        ++ [{<<M, 0>>, S} || {M, S} <- lists:zip([16#38, 16#5A, 16#90, 16#C8, 16#F0, 16#A1],
                                                lists:sublist(Seeds, 40, 6))]
        ++ [{<<0, 1>>, S} || S <- lists:sublist(Seeds, 60, 20)]
        ++ [{<<0, 2>>, deep_tuple(3000)}, {<<2, 2>>, deep_list(2000)},
            {<<0, 3>>, deep_tuple(3000)}]
        ++ [{<<0, 4>>, S} || S <- Exact]
        ++ [{<<2, 4>>, S} || S <- Exact, has_big(S)]
        ++ [{<<M, 4>>, S} || {M, S} <- lists:zip([16#38, 16#5A, 16#90, 16#C8, 16#F0, 16#A1],
                                                lists:sublist(lists:reverse(Exact), 1, 6))]
        ++ [{<<0, 5>>, S} || S <- lists:sublist(lists:reverse(Exact), 7, 10)],
    write(Dir, Files, 0),
    io:format("~b Erlang seeds in ~s~n", [length(Files), Dir]).

write(_Dir, [], _N) -> ok;
write(Dir, [{Mode, Bin} | Rest], N) ->
    Name = io_lib:format("erl-~4..0b", [N]),
    ok = file:write_file(filename:join(Dir, Name), [Mode, Bin]),
    write(Dir, Rest, N + 1).

dedupe(L) -> dedupe(L, #{}, []).
dedupe([], _, Acc) -> lists:reverse(Acc);
dedupe([B | T], Seen, Acc) when byte_size(B) > 60000 -> dedupe(T, Seen, Acc);
dedupe([B | T], Seen, Acc) ->
    case maps:is_key(B, Seen) of
        true -> dedupe(T, Seen, Acc);
        false -> dedupe(T, Seen#{B => true}, [B | Acc])
    end.

has_big(Bin) -> binary:match(Bin, [<<110>>, <<111>>]) =/= nomatch.

encodings(T) ->
    lists:usort([term_to_binary(T),
                 term_to_binary(T, [{minor_version, 0}]),
                 term_to_binary(T, [{minor_version, 2}]),
                 term_to_binary(T, [compressed]),
                 term_to_binary(T, [{compressed, 9}, {minor_version, 2}])]).

nest_list(0, Inner) -> Inner;
nest_list(N, Inner) -> nest_list(N - 1, [Inner]).
nest_tuple(0, Inner) -> Inner;
nest_tuple(N, Inner) -> nest_tuple(N - 1, {Inner}).
nest_map(0, Inner) -> Inner;
nest_map(N, Inner) -> nest_map(N - 1, #{k => Inner}).

terms() ->
    Self = self(),
    Port = hd(erlang:ports()),
    Ref = make_ref(),
    [0, 1, 255, 256, -1, 1000000, 2147483647, -2147483648, 2147483648, -2147483649,
     4294967295, 4294967296, 1 bsl 63, 1 bsl 64, -(1 bsl 64), 1 bsl 2039, 1 bsl 2040,
     -(1 bsl 2047), 1 bsl 4000, 123456789012345678901234567890,
     0.0, -0.0, 1.5, -2.25, 1.0e308, -1.0e-308, 5.0e-324, 2.2250738585072014e-308,
     math:pi(), 1.0e21, 1.0e-7, 123456.789,
     true, false, nil, null, undefined, ok, 'café', 'ÿ', '日本語', '', '__proto__',
     list_to_atom(lists:duplicate(255, $a)), list_to_atom(lists:duplicate(255, 16#3042)),
     <<>>, <<"hello">>, <<255, 254, 253>>, <<16#ED, 16#A0, 16#80>>, <<"日本"/utf8>>,
     <<0:8000>>, <<1:3>>, <<5, 1:1>>,
     "", "abc", [1, 2, 300], lists:seq(0, 255), lists:duplicate(300, $x),
     [a | b], [1, 2 | <<"tail">>], [[]], [[], [[]]],
     {}, {a}, {a, b}, {1, 2.0, "three", <<"four">>}, list_to_tuple(lists:seq(1, 256)),
     #{}, #{a => 1}, #{1 => 2, {x} => [y], <<"k">> => #{}},
     maps:from_list([{I, I * I} || I <- lists:seq(1, 40)]),
     #{1 bsl 70 => big, 1.5 => float, [1, [2]] => list, nil => atom, true => t},
     #{<<"__proto__">> => 1, <<"a">> => 2},
     #{"k" => 1, <<"k">> => 2}, #{{} => {}, [] => []},
     Self, Port, Ref, {Self, Port, Ref},
     list_to_pid("<0.32767.8191>"), list_to_pid("<0.0.0>"),
     fun lists:map/2, fun erlang:abs/1, fun() -> ok end, fun(X) -> {X, Self} end,
     nest_list(100, []), nest_tuple(200, ok), nest_map(50, [x]),
     [{I, integer_to_list(I), <<I:32>>} || I <- lists:seq(1, 30)],
     {"deep", nest_list(20, #{a => {b, [c]}})},
     lists:duplicate(200, <<"repeat me">>)].

%% Terms framed by hand: what term_to_binary never writes, or writes only
%% between nodes.
handmade() ->
    Node = <<119, 13, "nonode@nohost">>,
    Zip = fun(Inner) -> Z = zlib:compress(Inner), <<80, (byte_size(Inner)):32, Z/binary>> end,
    [%% a compressed term inside a list, inside a compressed term
     <<131, 108, 1:32, (Zip(<<97, 7>>))/binary, 106>>,
     <<131, (Zip(<<108, 2:32, (Zip(<<109, 3:32, "abc">>))/binary, 97, 1, 106>>))/binary>>,
     %% the declared size off by one either way, and a cut stream
     <<131, 80, 3:32, (zlib:compress(<<97, 1>>))/binary>>,
     <<131, 80, 1:32, (zlib:compress(<<97, 1>>))/binary>>,
     <<131, 80, 2:32, 120, 156>>,
     %% leftovers after a top-level and a nested compressed term
     <<131, (Zip(<<97, 1>>))/binary, "junk">>,
     <<131, 104, 2, (Zip(<<97, 1, 97, 2>>))/binary, 97, 3>>,
     %% identifiers: new forms, fields at and past their limits
     <<131, 88, Node/binary, 32767:32, 8191:32, 16#FFFFFFFF:32>>,
     <<131, 103, Node/binary, 32768:32, 0:32, 0>>,
     <<131, 103, Node/binary, 0:32, 8192:32, 3>>,
     <<131, 102, Node/binary, 16#FFFFFFF:32, 3>>,
     <<131, 89, Node/binary, 16#10000000:32, 7:32>>,
     <<131, 101, Node/binary, 16#3FFFF:32, 2>>,
     <<131, 114, 3:16, Node/binary, 1, 16#3FFFF:32, 1:32, 2:32>>,
     <<131, 90, 3:16, Node/binary, 9:32, 16#FFFFFFFF:32, 1:32, 2:32>>,
     <<131, 90, 4:16, Node/binary, 9:32, 1:32, 1:32, 1:32, 1:32>>,
     <<131, 113, 100, 5:16, "lists", 115, 3, "map", 97, 2>>,
     <<131, 113, 82, 0, 82, 1, 97, 2>>,
     %% old float text: hex, names, underscores, junk
     float_text(<<"0x1.8p1">>), float_text(<<"-inf">>), float_text(<<"NaN">>),
     float_text(<<"1_000.5e-3">>), float_text(<<"1e99999999999">>), float_text(<<"1.5x">>),
     float_text(<<"Infinity">>), float_text(<<"2.4703282292062327e-324">>),
     float_text(<<"0x1p-1075">>), float_text(<<"1.7976931348623159e308">>),
     %% an empty buffer
     <<>>,
     %% tags that are refused
     <<131, 68, 0>>, <<131, 69, 0>>, <<131, 77, 1:32, 3, 255>>, <<131, 82, 0>>,
     <<131, 131>>, <<131, 0>>, <<131, 255>>, <<130, 97, 1>>, <<131>>,
     %% atoms under every tag, reserved words included
     <<131, 100, 4:16, "true">>, <<131, 115, 4:16, "null">>,
     <<131, 118, 3:16, "nil">>, <<131, 119, 5, "false">>, <<131, 115, 3, 99, 97, 233>>,
     %% a count far beyond the input, for each container
     <<131, 105, 16#FFFFFFFF:32, 106>>, <<131, 108, 16#7FFFFFFF:32, 106>>,
     <<131, 116, 16#FFFFFFFF:32>>, <<131, 111, 16#FFFFFFFF:32, 0>>,
     <<131, 107, 16#FFFF:16, 1>>, <<131, 109, 16#FFFFFFFF:32>>,
     %% deep nesting around the limits
     deep_tuple(9998), deep_tuple(9999), deep_tuple(10000), deep_tuple(12000),
     deep_list(5000),
     <<131, (Zip(iolist_to_binary([lists:duplicate(20000, <<104, 1>>), 106])))/binary>>].

%% What the exact mapping reads that the plain one refuses or folds, framed
%% by hand where term_to_binary never writes it.
exact_handmade() ->
    Node = <<119, 13, "nonode@nohost">>,
    Zip = fun(Inner) -> Z = zlib:compress(Inner), <<80, (byte_size(Inner)):32, Z/binary>> end,
    Long = fun(Tag, Text) -> <<Tag, (byte_size(Text)):16, Text/binary>> end,
    [%% V4_PORT_EXT: ids within 2^53 - 1 and past it
     <<131, 120, Node/binary, (1 bsl 53 - 1):64, 1:32>>,
     <<131, 120, Node/binary, (1 bsl 53):64, 1:32>>,
     <<131, 120, Node/binary, 16#FFFFFFFFFFFFFFFF:64, 16#FFFFFFFF:32>>,
     %% bit binaries: every count of bits, none at all, and out of range
     << <<131, 108, 8:32>>/binary,
        (iolist_to_binary([<<77, 2:32, B, 16#A5, 16#FF>> || B <- lists:seq(1, 8)]))/binary, 106>>,
     <<131, 77, 0:32, 0>>, <<131, 77, 0:32, 1>>, <<131, 77, 1:32, 0, 1>>, <<131, 77, 1:32, 9, 1>>,
     %% improper lists: a list, an improper list and a string for tail
     <<131, 108, 1:32, 97, 1, 108, 1:32, 97, 2, 106>>,
     <<131, 108, 1:32, 97, 1, 108, 1:32, 97, 2, 100, 1:16, "t">>,
     <<131, 108, 2:32, 97, 1, 97, 2, 107, 2:16, "ab">>,
     <<131, 108, 0:32, 100, 1:16, "t">>,
     <<131, 108, 1:32, 97, 1, 104, 0>>,
     %% a fun with free terms, and one whose size is off by one
     fun_ext(Node, [<<97, 1>>, <<104, 1, 106>>], 0),
     fun_ext(Node, [], 1),
     %% an export with an arity past 255, in INTEGER_EXT
     <<131, 113, 100, 5:16, "lists", 115, 3, "map", 98, 256:32>>,
     %% big integers with zero digits on top, within 2^53 - 1 and past it
     <<131, 110, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0>>,
     <<131, 111, 10:32, 1, 255, 255, 255, 255, 255, 255, 31, 0, 0, 0>>,
     <<131, 111, 10:32, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0, 0>>,
     %% whole floats among numbers, as new and old floats
     <<131, 108, 5:32, 97, 1, 70, 1.5/float, 70, 10.0/float, 70, -0.0/float, 99,
       "1.00000000000000000000e+01", 0:40, 106>>,
     %% atoms at and past 255 characters, as values and as map keys
     Long(118, binary:copy(<<"é"/utf8>>, 255)), Long(118, binary:copy(<<"é"/utf8>>, 256)),
     <<131, 116, 1:32, (Long(100, binary:copy(<<"a">>, 256)))/binary, 97, 1>>,
     <<131, 116, 2:32, 109, 1:32, "b", 97, 1, (Long(100, binary:copy(<<"a">>, 300)))/binary, 97, 2>>,
     %% a map whose only key that is not written as an atom is a compressed atom
     <<131, 116, 2:32, 100, 1:16, "a", 97, 1, (Zip(<<100, 1:16, "b">>))/binary, 97, 2>>,
     %% pids, ports and references named true, false and nil
     <<131, 88, 119, 4, "true", 1:32, 2:32, 3:32>>,
     <<131, 90, 1:16, 119, 3, "nil", 1:32, 7:32>>,
     %% maps with keys equal as Map keys: -0.0 and 0.0, binaries, NaN-free floats
     <<131, 116, 3:32, 70, -0.0/float, 97, 1, 70, 0.0/float, 97, 2, 97, 0, 97, 3>>,
     <<131, 116, 2:32, 109, 1:32, "k", 97, 1, 109, 1:32, "k", 97, 2>>].

fun_ext(Node, Free, Skew) ->
    Body = iolist_to_binary([2, <<16#1F:128, 5:32, (length(Free)):32>>,
                             <<100, 3:16, "mod", 97, 5, 98, 123456:32, 88>>,
                             Node, <<1:32, 0:32, 0:32>>, Free]),
    <<131, 112, (byte_size(Body) + 4 + Skew):32, Body/binary>>.

float_text(Text) ->
    Pad = 31 - byte_size(Text),
    <<131, 99, Text/binary, 0:(Pad * 8)>>.

%% N single-element tuples around [], so nesting N + 1 terms deep.
deep_tuple(N) -> iolist_to_binary([131, lists:duplicate(N, <<104, 1>>), 106]).
deep_list(N) -> iolist_to_binary([131, lists:duplicate(N, <<108, 1:32>>), 106,
                                  lists:duplicate(N, 106)]).
