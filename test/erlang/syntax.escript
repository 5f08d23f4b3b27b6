#!/usr/bin/env escript
%% -*- erlang -*-
%%! +pc unicode
%% The Erlang side of the Erlang-syntax tests, in two runs.
%%
%% escript syntax.escript corpus
%%   One line per term this node makes, six fields apart by spaces:
%%     Group Flags TermHex OneLine Pretty Latin1 Plain
%%   TermHex is term_to_binary(T); the other four are the UTF-8 (in hex) of
%%   how this node prints T: io_lib:format("~0tp") (one line), "~tp" (80
%%   columns), "~p" (Latin-1, 80 columns) and "~w". Flags: r when Erlang's
%%   syntax can write T (no pid, port, reference or local fun in it), o
%%   when ~p prints T in key order (no map of more than 32 keys, which ~p
%%   shows in hash order); "-" for neither.
%%
%% escript syntax.escript check FILE
%%   FILE holds lines "Id TermHex Kind PayloadHex": Kind "text" when Payload
%%   is text that erl_scan and erl_parse:parse_term must read as the term T
%%   of TermHex, "bytes" when it is a term binary_to_term must read as T,
%%   "refused" when it is text they must refuse (TermHex is then unused).
%%   Read and T must be =:= and have the same deterministic encoding (which
%%   tells -0.0 from 0.0). Prints "fail Id Kind: why" for each line that
%%   does not hold, then "checked N".
-mode(compile).

main(["corpus"]) ->
    rand:seed(exsss, {7, 8, 9}),
    Groups = [{"integers", integers()}, {"floats", floats()}, {"atoms", atoms()},
              {"strings", strings()}, {"binaries", binaries()}, {"bitstrings", bitstrings()},
              {"lists", lists()}, {"tuples", tuples()}, {"maps", maps()},
              {"exports", exports()}, {"identifiers", identifiers()}, {"mixes", mixes()}],
    io:put_chars([line(Group, T) || {Group, Ts} <- Groups, T <- Ts]);
main(["check", File]) ->
    {ok, Data} = file:read_file(File),
    Lines = binary:split(Data, <<"\n">>, [global, trim_all]),
    io:put_chars([check(L) || L <- Lines]),
    io:format("checked ~b~n", [length(Lines)]).

%% ------------------------------------------------------------ corpus lines

line(Group, T) ->
    Flags = case {writable(T), ordered(T)} of
                {true, true} -> "ro"; {true, false} -> "r"; {false, true} -> "o"; _ -> "-"
            end,
    Text = fun(Format) -> hex(unicode:characters_to_binary(io_lib:format(Format, [T]))) end,
    [Group, " ", Flags, " ", hex(term_to_binary(T)), " ", Text("~0tp"), " ", Text("~tp"), " ",
     Text("~p"), " ", Text("~w"), "\n"].

hex(B) -> binary:encode_hex(B).

writable(T) when is_pid(T); is_port(T); is_reference(T) -> false;
writable(T) when is_function(T) -> erlang:fun_info(T, type) =:= {type, external};
writable(T) -> lists:all(fun writable/1, parts(T)).

ordered(T) when is_map(T), map_size(T) > 32 -> false;
ordered(T) -> lists:all(fun ordered/1, parts(T)).

parts(T) when is_tuple(T) -> tuple_to_list(T);
parts([H | T]) -> [H, T];
parts(T) when is_map(T) -> lists:append([[K, V] || {K, V} <- maps:to_list(T)]);
parts(_) -> [].

%% ------------------------------------------------------------ the terms

pick(List) -> lists:nth(rand:uniform(length(List)), List).

integers() ->
    [0, 1, -1, 255, 256, -256, 1 bsl 27, -(1 bsl 27), 16#7fffffff, -16#80000000, 1 bsl 31,
     1 bsl 32, (1 bsl 53) - 1, 1 bsl 53, 1 - (1 bsl 53), -(1 bsl 53), 1 bsl 64, -(1 bsl 64),
     1 bsl 1000, 7 - (1 bsl 1000)]
    ++ [rand:uniform(1 bsl B) - (1 bsl (B - 1)) || B <- lists:seq(1, 300, 3)].

floats() ->
    Special = [0.0, -0.0, 1.0, -1.0, 0.1, 0.5, 1.5, 10.0, 100.0, 1000.0, 125.0, 1.0e15, 1.0e16,
               1.0e21, 1.0e22, 1.0e23, 1.2345678901234568e17, 1234567.0, 12345678.0, 0.001,
               0.0001, 1.0e-5, 1.234e-3, 1.23e-4, 5.0e-324, 2.2250738585072014e-308,
               2.225073858507201e-308, 1.7976931348623157e308, 4503599627370496.0,
               9007199254740991.0, 9007199254740992.0, 9007199254740994.0, 2000000000000000.2,
               123456789012345.67, 1.5e300, 2.0e3, 3.0e9, 0.3, 2 / 3, math:pi(), -math:exp(1)],
    Powers = [math:pow(10, E) || E <- lists:seq(-323, 308, 3)]
        ++ [math:pow(2, E) || E <- lists:seq(-1074, 1023, 19)],
    Whole = [float(N + D) || N <- [1 bsl 50, 1 bsl 52, 1 bsl 53, 1 bsl 54, 1000000, 10000000],
                             D <- [-3, -2, -1, 0, 1, 2, 3]],
    Bits = lists:append([case <<(rand:uniform(1 bsl 64) - 1):64>> of
                             <<F:64/float>> -> [F];
                             _ -> []
                         end || _ <- lists:seq(1, 600)]),
    Decimal = [rand:uniform(10000000) / math:pow(10, rand:uniform(12)) || _ <- lists:seq(1, 300)],
    Special ++ Powers ++ Whole ++ Bits ++ Decimal.

%% Every reserved word but maybe and else (which vantrel quotes and OTP 25
%% does not; the JavaScript side checks those two).
reserved() ->
    ['after', 'and', 'andalso', 'band', 'begin', 'bnot', 'bor', 'bsl', 'bsr', 'bxor', 'case', 'catch', 'cond',
     'div', 'end', 'fun', 'if', 'let', 'not', 'of', 'or', 'orelse', 'receive', 'rem', 'try',
     'when', 'xor'].

atoms() ->
    Alphabet = [$a, $z, $A, $_, $@, $0, $\s, $', $\\, $", $\n, 0, 127, 128, 159, 160, 16#DF,
                16#F7, 16#FF, 16#C0, 16#D7, 16#3A9, 16#3C9, 16#65E5, 16#1F600],
    Random = [list_to_atom([pick(Alphabet) || _ <- lists:seq(1, rand:uniform(6))])
              || _ <- lists:seq(1, 150)],
    ['', a, 'A', '_', '_a', '@', a@b, '@a', 'a b', 'a-b', 'a.b', hello_World9, 'é', 'ß', 'ÿ',
     '÷a', 'a÷', 'a×', 'À', 'aÀ', 'aÞ', '\x{3A9}', '\x{3C9}x', 'a\x{3A9}', 'a\'b', 'a\\b', 'a"b',
     'a\nb', 'a\tb', 'a\x{7f}', 'a\x{80}', 'a\x{9f}', 'a\x{a0}', list_to_atom(lists:seq(0, 31)),
     '\x{65E5}\x{672C}', '\x{1F600}', 'x\x{10FFFF}', list_to_atom(lists:duplicate(255, $a)),
     list_to_atom(lists:duplicate(255, 16#3A9)), true, false, nil, null, undefined, ok,
     'true?', spec, query, module, and_, end1, fun_, a_maybe, elsewhere]
    ++ reserved() ++ Random.

strings() ->
    Mixed = [0, 1, 7, 8, 9, 10, 11, 12, 13, 14, 27, 31, 32, 34, 39, 92, 97, 126, 127, 128, 159,
             160, 233, 255, 256, 16#3A9, 16#D7FF, 16#E000, 16#FFFD, 16#FFFE, 16#FFFF, 16#10000,
             16#10FFFF],
    Printable = [$a, $\s, $", $\\, $', $\n, $\t, $\e, 160, 233, 255, 256, 16#3A9, 16#FFFD,
                 16#1F600, 16#10FFFF],
    ["", "abc", "h\x{e9}llo", [16#3A9 | "mega"], "a\nb\tc\r\v\f\b\e", [0], [127], [159], [160],
     [255], [256], [16#D7FF], [16#E000], [16#FFFD], [16#FFFE], [16#FFFF], [16#10000],
     [16#10FFFF], "a\"b\\c'd", "%not a comment", lists:duplicate(1000, $x),
     lists:seq(32, 126), lists:seq(0, 300), [7], "\e", [27, 127], "$a", "-1", "."]
    ++ [[pick(Mixed) || _ <- lists:seq(1, rand:uniform(8))] || _ <- lists:seq(1, 200)]
    ++ [[pick(Printable) || _ <- lists:seq(1, rand:uniform(12))] || _ <- lists:seq(1, 200)].

binaries() ->
    Bytes = [0, 7, 9, 10, 27, 32, 34, 92, 97, 126, 127, 128, 159, 160, 191, 194, 195, 200, 223,
             224, 237, 239, 240, 244, 255],
    Chars = [$a, $\s, $", $\\, $\n, 0, 127, 128, 160, 233, 255, 16#3A9, 16#FFFD, 16#FFFE, 16#FEFF,
             16#1F600, 16#10FFFF],
    [<<>>, <<"abc">>, <<"h\x{e9}llo"/utf8>>, <<"h\x{e9}llo">>, <<"\x{3A9}"/utf8>>, <<0>>,
     <<"a", 0>>, <<255>>, <<128>>, <<159>>, <<160>>, <<194, 160>>, <<194, 128>>,
     <<239, 191, 190>>, <<239, 191, 191>>, <<239, 191, 189>>, <<239, 187, 191, "bom">>,
     <<237, 160, 128>>, <<192, 128>>, <<244, 144, 128, 128>>, <<"\x{10FFFF}"/utf8>>,
     <<"a\"b\\c">>, <<"\n\t">>, <<7>>, <<27>>, <<127>>, list_to_binary(lists:seq(0, 255)),
     binary:copy(<<"xy">>, 1000), <<"\x{e9}"/utf8, 200>>, <<"\x{e9}"/utf8, 160>>]
    ++ [list_to_binary([pick(Bytes) || _ <- lists:seq(1, rand:uniform(6))])
        || _ <- lists:seq(1, 200)]
    ++ [unicode:characters_to_binary([pick(Chars) || _ <- lists:seq(1, rand:uniform(6))])
        || _ <- lists:seq(1, 200)].

bitstrings() ->
    [<<1:1>>, <<0:1>>, <<1, 2:3>>, <<"abc", 1:3>>, <<255:7>>, <<1:15>>, <<"\x{e9}"/utf8, 3:2>>]
    ++ [<<(rand:bytes(rand:uniform(4) - 1))/binary, (rand:uniform(128) - 1):(rand:uniform(7))>>
        || _ <- lists:seq(1, 100)].

nest(0, T, _) -> T;
nest(N, T, Wrap) -> nest(N - 1, Wrap(T), Wrap).

lists() ->
    [[], [[]], [1, 2, 3], [a, b | c], [1 | 2], [$a, $b | x], [a | <<"b">>], [a | {}], [a | #{}],
     [1 | 2.5], [[1] | [2]], ["a" | b], [[] | []], [{}], [<<>>], [1.0], lists:seq(1, 100),
     [a | "bc"], [$a, a], [-1], [1, -2 | -3], [[[[[]]]]], [$a | <<1:1>>], [x | -0.0],
     nest(200, [], fun(T) -> [T] end), nest(100, x, fun(T) -> [a | T] end)].

tuples() ->
    [{}, {a}, {a, b}, {1, {2, {3, {}}}}, {"str", <<"bin">>, 1.5}, list_to_tuple(lists:seq(1, 300)),
     {[], #{}, {}}, {-1}, {-1.5, -0.0}, nest(200, {}, fun(T) -> {T} end)].

maps() ->
    [#{}, #{a => 1}, #{a => 1, b => 2}, #{1 => a, 1.0 => b, a => c},
     #{"s" => 1, <<"b">> => 2, {t} => 3, [l] => 4, [] => 5, #{} => 6, #{k => v} => 7, 2.5 => 8,
       -1 => 9, 1 bsl 70 => 10, -0.0 => 11},
     #{x => #{y => #{z => 1}}}, #{<<"\x{e9}"/utf8>> => 1, <<255>> => 2, <<1:3>> => 3},
     #{true => 1, false => 0, nil => n},
     #{{1} => a, {0.5} => b, {2} => c, {1.0} => d},
     #{[1] => a, [0.5] => b, [1, x] => c, [1.0, x] => d},
     #{[a | b] => 1, [a] => 2, [a, b] => 3, "a" => 4, [] => 5},
     #{<<"b">> => 1, <<"a">> => 2, <<"ab">> => 3, <<1:1>> => 4, <<>> => 5, <<"a", 1:1>> => 6},
     #{#{a => 1} => 1, #{} => 2, #{b => 0} => 3, #{a => 0} => 4, #{a => 1, b => 1} => 5},
     #{fun lists:map/2 => f, fun lists:map/3 => g, fun erlang:'+'/2 => h, fun a:b/0 => i},
     #{'b' => 1, 'a' => 2, '\x{e9}' => 3, '\x{3A9}' => 4, 'Z' => 5, '' => 6, aa => 7},
     #{1 => a, 1 bsl 70 => b, -(1 bsl 70) => c, 1.5 => d, -1.0e30 => e, 0 => f},
     maps:from_list([{I, I} || I <- lists:seq(1, 40)]),
     maps:from_list([{list_to_atom([$a + I rem 26, $a + I div 26]), I} || I <- lists:seq(1, 33)]),
     maps:from_list([{K, V} || K <- lists:seq(1, 32), V <- [K * 2]])].

%% (Funs named by reserved words or non-ASCII atoms are left to the
%% JavaScript side: ~p writes them unquoted, or their UTF-8 as Latin-1, in
%% a form Erlang cannot read back.)
exports() ->
    [fun lists:map/2, fun erlang:'+'/2, fun 'a b':'c d'/0, fun m:f/255, fun 'A':'_'/1].

identifiers() ->
    Y = rand:uniform(10),
    [self(), make_ref(), hd(erlang:ports()), fun() -> ok end, fun(X) -> X + Y end,
     {self(), [make_ref()]}, #{self() => 1, make_ref() => 2, a => 3},
     list_to_pid("<0.5.7>"), [fun lists:map/2 | self()]].

leaf() ->
    pick([0, -1, 7, 1 bsl 40, -(1 bsl 70), 1.5, -0.0, 10.0, 1.0e-7, a, 'B c', true, nil, '',
          "abc", "", [7], <<>>, <<"x">>, <<200>>, <<"\x{e9}"/utf8>>, <<1:2>>, {}, [], #{},
          fun lists:map/2]).

gen(0) -> leaf();
gen(D) ->
    N = rand:uniform(4) - 1,
    case rand:uniform(6) of
        1 -> list_to_tuple([gen(D - 1) || _ <- lists:seq(1, N)]);
        2 -> [gen(D - 1) || _ <- lists:seq(1, N)];
        3 -> maps:from_list([{gen(D - 1), gen(D - 1)} || _ <- lists:seq(1, N)]);
        4 -> [gen(D - 1) | pick([x, 1, <<"t">>, {}, #{}, 2.5])];
        _ -> leaf()
    end.

mixes() -> [gen(4) || _ <- lists:seq(1, 400)].

%% ------------------------------------------------------------ checking

check(Line) ->
    [Id, TermHex, Kind, PayloadHex] = binary:split(Line, <<" ">>, [global]),
    Payload = binary:decode_hex(PayloadHex),
    check(Id, Kind, TermHex, catch read(Kind, Payload)).

check(Id, <<"refused">>, _, {ok, _} = Read) ->
    io_lib:format("fail ~ts refused: read ~0tP~n", [Id, Read, 12]);
check(_, <<"refused">>, _, _) ->
    [];
check(Id, Kind, TermHex, Result) ->
    Term = binary_to_term(binary:decode_hex(TermHex)),
    case Result of
        {ok, Read} ->
            case same(Read, Term) of
                true -> [];
                false -> io_lib:format("fail ~ts ~ts: read ~0tP~n", [Id, Kind, Read, 12])
            end;
        Other ->
            io_lib:format("fail ~ts ~ts: ~0tP~n", [Id, Kind, Other, 12])
    end.

read(<<"bytes">>, Payload) ->
    {ok, binary_to_term(Payload)};
read(_, Payload) ->
    {ok, Tokens, _} = erl_scan:string(unicode:characters_to_list(Payload)),
    case lists:reverse(Tokens) of
        [{dot, _} | _] -> erl_parse:parse_term(Tokens);
        _ -> erl_parse:parse_term(Tokens ++ [{dot, erl_anno:new(1)}])
    end.

same(A, B) ->
    A =:= B andalso
        term_to_binary(A, [deterministic, {minor_version, 2}])
            =:= term_to_binary(B, [deterministic, {minor_version, 2}]).
