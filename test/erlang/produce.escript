#!/usr/bin/env escript
%% -*- erlang -*-
%% Writes, one JSON line per case, terms made by this Erlang node with
%% term_to_binary/2 under the options a real node uses, each with a
%% description of the JavaScript value the module's mapping promises for it.
%% The description is made here by walking the Erlang term, never by parsing
%% the bytes the module reads (identifiers excepted: their fields come from
%% bit-syntax matching of their own encoding, cross-checked with
%% pid_to_list/port_to_list/ref_to_list).
%%
%% Line:   {"group":G,"name":N,"desc":D,"enc":[[Label,Hex],...],"large":Bool}
%% or      {"name":N,"error":Message,"tag":Tag,"enc":[[Label,Hex],...]}
%% D:      ["int",Dec] ["big",Dec] ["float",Hex64] ["atom",Utf8Hex]
%%         ["bin",Hex] ["list",[D...]] ["tuple",[D...]]
%%         ["map",[[K,V]...],Small] ["pid",NodeHex,Id,Serial,Creation]
%%         ["port",NodeHex,Id,Creation] ["ref",NodeHex,Creation,[Word...]]
%%         ["export",ModHex,FunHex,Arity]
-mode(compile).

main(_) ->
    rand:seed(exsss, {1, 2, 3}),
    Groups = [{"integers", integers()}, {"floats", floats()}, {"atoms", atoms()},
              {"binaries", binaries()}, {"strings", strings()}, {"lists", lists()},
              {"tuples", tuples()}, {"maps", maps()}, {"identifiers", identifiers()},
              {"exports", exports()}, {"generated mixes", mixes()}],
    Out = [value_line(Group, Name, T) || {Group, Cases} <- Groups, {Name, T} <- Cases]
        ++ [error_line(Name, T, Msg, Tag) || {Name, T, Msg, Tag} <- refused()],
    io:put_chars(Out).

%% ------------------------------------------------------------ encodings

option_sets() ->
    [{"default", []}, {"minor0", [{minor_version, 0}]},
     {"minor1", [{minor_version, 1}]}, {"minor2", [{minor_version, 2}]},
     {"compressed", [compressed]}].

level_sets() ->
    [{"compressed" ++ integer_to_list(L), [{compressed, L}]} || L <- lists:seq(1, 9)].

%% Terms large enough to be worth writing at every compression level; Erlang
%% frames a term (131,80) only where compressing it saves space.
large(T) -> byte_size(term_to_binary(T)) >= 2000.

encodings(T, Sets) ->
    join([["[", str(Label), ",", str(hex(term_to_binary(T, Opts))), "]"]
          || {Label, Opts} <- Sets]).

value_line(Group, Name, T) ->
    Big = large(T),
    Sets = option_sets() ++ case Big of true -> level_sets(); false -> [] end,
    ["{\"group\":", str(Group), ",\"name\":", str(Name), ",\"desc\":", desc(T),
     ",\"enc\":[", encodings(T, Sets), "],\"large\":", atom_to_list(Big),
     "}\n"].

error_line(Name, T, Msg, Tag) ->
    ["{\"name\":", str(Name), ",\"error\":", str(Msg), ",\"tag\":", integer_to_list(Tag),
     ",\"enc\":[", encodings(T, option_sets()), "]}\n"].

%% ------------------------------------------------------------ descriptions

desc(I) when is_integer(I), I >= -16#80000000, I =< 16#7fffffff ->
    ["[\"int\",", str(integer_to_list(I)), "]"];
desc(I) when is_integer(I) ->
    ["[\"big\",", str(integer_to_list(I)), "]"];
desc(F) when is_float(F) ->
    ["[\"float\",", str(hex(<<F:64/float>>)), "]"];
desc(A) when is_atom(A) ->
    ["[\"atom\",", str(hex(atom_to_binary(A, utf8))), "]"];
desc(B) when is_binary(B) ->
    ["[\"bin\",", str(hex(B)), "]"];
desc(L) when is_list(L) ->
    ["[\"list\",[", join([desc(E) || E <- L]), "]]"];
desc(T) when is_tuple(T) ->
    ["[\"tuple\",[", join([desc(E) || E <- tuple_to_list(T)]), "]]"];
desc(M) when is_map(M) ->
    Entries = [["[", desc(K), ",", desc(V), "]"] || {K, V} <- maps:to_list(M)],
    ["[\"map\",[", join(Entries), "],", atom_to_list(map_size(M) =< 32), "]"];
desc(P) when is_pid(P) ->
    <<131, 88, Rest0/binary>> = term_to_binary(P, [{minor_version, 2}]),
    {Node, <<Id:32, Serial:32, Creation:32>>} = node_atom(Rest0),
    Node = atom_to_binary(node(P), utf8),
    [_, IdText, SerialText] = string:lexemes(pid_to_list(P), "<.>"),
    Id = list_to_integer(IdText),
    Serial = list_to_integer(SerialText),
    ["[\"pid\",", str(hex(Node)), ",", ints([Id, Serial, Creation]), "]"];
desc(P) when is_port(P) ->
    <<131, 89, Rest0/binary>> = term_to_binary(P, [{minor_version, 2}]),
    {Node, <<Id:32, Creation:32>>} = node_atom(Rest0),
    Node = atom_to_binary(node(P), utf8),
    [_, IdText] = string:lexemes(port_to_list(P), "#Port<.>"),
    Id = list_to_integer(IdText),
    ["[\"port\",", str(hex(Node)), ",", ints([Id, Creation]), "]"];
desc(R) when is_reference(R) ->
    <<131, 90, Len:16, Rest0/binary>> = term_to_binary(R, [{minor_version, 2}]),
    {Node, <<Creation:32, Ids/binary>>} = node_atom(Rest0),
    Node = atom_to_binary(node(R), utf8),
    Words = [W || <<W:32>> <= Ids],
    Len = length(Words),
    %% ref_to_list shows the words last first, after the node number.
    [_ | Shown] = string:lexemes(ref_to_list(R), "#Ref<.>"),
    Words = lists:reverse([list_to_integer(S) || S <- Shown]),
    ["[\"ref\",", str(hex(Node)), ",", integer_to_list(Creation), ",[", ints(Words), "]]"];
desc(F) when is_function(F) ->
    {type, external} = erlang:fun_info(F, type),
    {module, M} = erlang:fun_info(F, module),
    {name, N} = erlang:fun_info(F, name),
    {arity, A} = erlang:fun_info(F, arity),
    ["[\"export\",", str(hex(atom_to_binary(M, utf8))), ",",
     str(hex(atom_to_binary(N, utf8))), ",", integer_to_list(A), "]"].

node_atom(<<119, L, Node:L/binary, Rest/binary>>) -> {Node, Rest};
node_atom(<<118, L:16, Node:L/binary, Rest/binary>>) -> {Node, Rest}.

hex(B) -> binary_to_list(binary:encode_hex(B)).
str(S) -> [$", S, $"].  % only ever ASCII without quotes or backslashes
ints(L) -> join([integer_to_list(I) || I <- L]).
join(Items) -> lists:join(",", Items).

%% ------------------------------------------------------------ cases

integers() ->
    Edges = [0, 1, 255, 256, -1, -255, -256, 16#7fffffff, -16#80000000,
             16#80000000, -16#80000001, 16#ffffffff, 16#100000000,
             -16#100000000, (1 bsl 53) + 1, (1 bsl 64) - 1, 1 bsl 64,
             -(1 bsl 64), -(1 bsl 64) + 1],
    Sizes = [1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 32, 33, 64, 100, 254, 255, 256,
             257, 1000, 4096],
    Bigs = lists:append([[{"all ones", (1 bsl (8 * N)) - 1}, {"top bit", 1 bsl (8 * (N - 1))},
                          {"random", random_int(N)}] || N <- Sizes]),
    [{"integer " ++ integer_to_list(I), I} || I <- Edges]
        ++ [{lists:concat(["big integer ", Sign, byte_len(I), " bytes ", Shape]), S * I}
            || {Shape, I} <- Bigs, {Sign, S} <- [{"", 1}, {"negative ", -1}],
               S * I < -16#80000000 orelse S * I > 16#7fffffff].

byte_len(0) -> 0;
byte_len(I) -> 1 + byte_len(abs(I) bsr 8).

random_int(Bytes) ->
    Top = rand:uniform(255),
    lists:foldl(fun(_, Acc) -> (Acc bsl 8) bor (rand:uniform(256) - 1) end,
                Top, lists:seq(2, Bytes)).

%% Built from their bits, so the sign of zero cannot be lost on the way.
float_of(Bits) -> <<F:64/float>> = <<Bits:64>>, F.

floats() ->
    NegZero = binary_to_term(<<131, 70, 128, 0, 0, 0, 0, 0, 0, 0>>),
    <<16#8000000000000000:64>> = <<NegZero:64/float>>,
    NegZero = float_of(16#8000000000000000),
    Fixed = [0.0, NegZero, 1.0, -1.5, 0.1, 2.0, 1.0e300, -1.0e300, 5.0e-324,
             -5.0e-324, 2.2250738585072014e-308, 2.225073858507201e-308,
             1.7976931348623157e308, 3.141592653589793, 2147483647.5,
             4294967296.0, 1.0e15, 1.0e16, 9007199254740993.0, 123456.789e-20],
    Random = [random_float() || _ <- lists:seq(1, 40)],
    [{"float " ++ hex(<<F:64/float>>), F} || F <- Fixed ++ Random].

random_float() ->
    Bits = rand:uniform(1 bsl 64) - 1,
    case Bits bsr 52 band 16#7ff of
        16#7ff -> random_float();  % NaN and infinities are not Erlang floats
        _ -> float_of(Bits)
    end.

atoms() ->
    Named = [foo, 'Hello World', true, false, nil, null, '', 'True', undefined,
             list_to_atom([99, 97, 102, 233]),          % café
             list_to_atom([255]),                       % ÿ
             list_to_atom([26085, 26412]),              % 日本
             list_to_atom([16#1F600]),                  % an emoji
             list_to_atom([$a, 16#1F600, $b, 233]),
             list_to_atom(lists:duplicate(255, $x)),
             list_to_atom(lists:duplicate(255, 233)),   % 510 bytes as UTF-8
             list_to_atom(lists:duplicate(255, 26085))],
    [{"atom " ++ short_hex(atom_to_binary(A, utf8)), A} || A <- Named].

short_hex(B) when byte_size(B) =< 12 -> hex(B);
short_hex(B) -> lists:concat([hex(binary:part(B, 0, 12)), "... (", byte_size(B), " bytes)"]).

binaries() ->
    Texts = [<<>>, <<"hello">>, unicode:characters_to_binary([99, 97, 102, 233]),
             unicode:characters_to_binary([26085, 26412, 16#1F600]),
             <<0, 1, 2, 127>>, binary:copy(<<"0123456789abcdef">>, 8192),
             unicode:characters_to_binary(lists:duplicate(3000, 16#1F600)),
             %% Not UTF-8: each bad sequence reads as U+FFFD.
             <<255>>, <<"a", 192, "b">>, <<237, 160, 128>>, <<240, 159, 152>>,
             <<"x", 128, 128, "y">>],
    [{"binary " ++ short_hex(B), B} || B <- Texts].

strings() ->
    [{"byte string abc", "abc"}, {"empty string", ""},
     {"byte string with Latin-1", [99, 97, 102, 233]},
     {"byte string of 65535", [I rem 256 || I <- lists:seq(1, 65535)]},
     {"byte list of 65536", [I rem 256 || I <- lists:seq(1, 65536)]},
     {"characters above 255", [256, 257, 26085]},
     {"mixed small and large", [1, 300, 2, -1, 0]}].

lists() ->
    [{"list mixed", [1, 2.5, foo, <<"x">>, {}, #{}]},
     {"list nested", [[[]], [[1]], [[[2, [3]]]]]},
     {"list of 1000 integers", [I * 1000 || I <- lists:seq(1, 1000)]},
     {"list of big integers", [1 bsl 70, -(1 bsl 100), 1 bsl 31]}].

tuples() ->
    [{"tuple of " ++ integer_to_list(N), list_to_tuple(lists:seq(1, N))}
     || N <- [0, 1, 3, 255, 256, 1000]]
        ++ [{"tuple nested", {a, {b, {c, []}}, [{}]}}].

maps() ->
    Collide = #{1 => a, 2.5 => b, foo => c, <<"bin">> => d, {1, 2} => e, [1, 2] => f,
                "str" => g, -3 => h, 10 => i, 2 => j, 0 => k},
    Reserved = #{true => 1, false => 2, nil => 3, null => 4, <<"null">> => 5},
    Large = fun(N) -> maps:from_list(
                        [{I, I * 2} || I <- lists:seq(1, N div 2)] ++
                        [{<<"k", (integer_to_binary(I))/binary>>, [I]}
                         || I <- lists:seq(1, N - N div 2)]) end,
    [{"map empty", #{}},
     {"map atoms", #{a => 1, b => 2, c => <<"three">>}},
     {"map keys of every kind", Collide},
     {"map reserved-word keys", Reserved},
     {"map integer and float keys", #{1 => int, 1.0 => float, 100 => x, 0.5 => y}},
     {"map __proto__ key", #{<<"__proto__">> => #{<<"polluted">> => true}}},
     {"map of 32 keys", Large(32)},
     {"map of 33 keys", Large(33)},
     {"map of 1000 keys", Large(1000)},
     {"map nested", #{outer => #{inner => #{deep => [#{}]}}, big => Large(40),
                      list => [Large(34), #{z => 1}]}}].

identifiers() ->
    Self = self(),
    Spawned = [spawn(fun() -> ok end) || _ <- lists:seq(1, 5)],
    {MonPid, MonRef} = spawn_monitor(fun() -> receive stop -> ok end end),
    MonPid ! stop,
    Port = open_port({spawn_executable, os:find_executable("true")}, []),
    Zoe = [122, 111, 235, $@, $h, $o, $s, $t],                     % zoë@host
    RemoteNode = fun(Cs) -> B = unicode:characters_to_binary(Cs),
                             <<119, (byte_size(B)), B/binary>> end,
    Remote = [binary_to_term(<<131, 88, (RemoteNode(Zoe))/binary, 32767:32, 8191:32,
                               16#DEADBEEF:32>>),
              binary_to_term(<<131, 88, (RemoteNode([26085, $@, $h]))/binary, 1:32,
                               0:32, 1:32>>),
              binary_to_term(<<131, 89, (RemoteNode(Zoe))/binary, 16#FFFFFFF:32,
                               16#FFFFFFFF:32>>),
              binary_to_term(<<131, 90, 3:16, (RemoteNode(Zoe))/binary, 16#80000000:32,
                               16#3FFFF:32, 16#FFFFFFFF:32, 7:32>>),
              binary_to_term(<<131, 90, 1:16, (RemoteNode("a@b"))/binary, 5:32, 9:32>>)],
    Items = [Self, MonPid | Spawned] ++ [Port | erlang:ports()]
        ++ [make_ref(), alias(), MonRef,
            erlang:monitor(process, self(), [{alias, demonitor}])] ++ Remote,
    [{"identifier " ++ integer_to_list(N) ++ " " ++ kind(I), I}
     || {N, I} <- lists:zip(lists:seq(1, length(Items)), Items)]
        ++ [{"identifiers together", {Self, Port, make_ref(), Remote}}].

kind(I) when is_pid(I) -> "pid";
kind(I) when is_port(I) -> "port";
kind(I) when is_reference(I) -> "reference".

exports() ->
    Funs = [fun lists:map/2, fun erlang:self/0,
            erlang:make_fun(list_to_atom([99, 97, 102, 233]), list_to_atom([255]), 255),
            erlang:make_fun(list_to_atom([26085, 26412]), true, 0)],
    [{"export " ++ integer_to_list(N), F} || {N, F} <- lists:zip(lists:seq(1, 4), Funs)].

%% Nested terms drawn from the seeded generator.
mixes() ->
    [{"mix " ++ integer_to_list(I), random_term(4)} || I <- lists:seq(1, 150)].

random_term(0) -> random_leaf();
random_term(Depth) ->
    case rand:uniform(10) of
        N when N =< 4 -> random_leaf();
        5 -> [random_term(Depth - 1) || _ <- lists:seq(1, rand:uniform(5) - 1)];
        6 -> list_to_tuple([random_term(Depth - 1) || _ <- lists:seq(1, rand:uniform(4) - 1)]);
        7 -> maps:from_list([{random_leaf(), random_term(Depth - 1)}
                             || _ <- lists:seq(1, rand:uniform(6) - 1)]);
        8 -> [rand:uniform(256) - 1 || _ <- lists:seq(1, rand:uniform(6))];
        9 -> maps:from_list([{K, random_leaf()} || K <- lists:seq(1, 30 + rand:uniform(10))]);
        10 -> {random_term(Depth - 1), random_term(Depth - 1)}
    end.

random_leaf() ->
    Pool = [foo, true, nil, null, list_to_atom([233, 116, 233]), list_to_atom([26085]), ''],
    case rand:uniform(9) of
        1 -> rand:uniform(256) - 1;
        2 -> rand:uniform(1 bsl 32) - (1 bsl 31);
        3 -> (rand:uniform(1 bsl 200) - (1 bsl 199)) bsl rand:uniform(64);
        4 -> random_float();
        5 -> lists:nth(rand:uniform(length(Pool)), Pool);
        6 -> unicode:characters_to_binary([random_char() || _ <- lists:seq(1, rand:uniform(6))]);
        7 -> [];
        8 -> self();
        9 -> -rand:uniform(1 bsl 40)
    end.

random_char() ->
    case rand:uniform(4) of
        1 -> 31 + rand:uniform(95);
        2 -> 159 + rand:uniform(96);
        3 -> 16#4DFF + rand:uniform(1000);
        4 -> 16#1F5FF + rand:uniform(80)
    end.

%% ------------------------------------------------------------ refused kinds

refused() ->
    Local = fun() -> ok end,
    Improper = binary_to_term(<<131, 108, 1:32, 97, 1, 97, 2>>),   % [1|2]
    [{"local fun", Local, "Unknown tag", 112},
     {"local fun in a list", [ok, Local], "Unknown tag", 112},
     {"bit string", <<1:3>>, "Bit binary is not supported", 77},
     {"bit string in a tuple", {<<"abc", 1:1>>}, "Bit binary is not supported", 77},
     {"improper list", Improper, "Invalid tail", 108},
     {"improper list with atom tail", [a, b | c], "Invalid tail", 108},
     {"improper list in a map", #{k => [x | <<"y">>]}, "Invalid tail", 108}].
