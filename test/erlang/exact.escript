#!/usr/bin/env escript
%% -*- erlang -*-
%% The exact mapping against a real node, in two runs:
%%   exact.escript produce      one line per term and encoding option:
%%                              "Name Label Base64", every kind of term
%%                              term_to_binary writes
%%   exact.escript check FILE   FILE holds lines "Name Base64Original
%%                              Base64Written"; prints one line per line
%%                              whose terms differ, then "checked N"
-mode(compile).

main(["produce"]) ->
    Out = [[Name, " ", Label, " ", base64:encode(term_to_binary(T, Options)), "\n"]
           || {Name, T} <- terms(), {Label, Options} <- options()],
    io:put_chars(Out);
main(["check", File]) ->
    {ok, Data} = file:read_file(File),
    Lines = binary:split(Data, <<"\n">>, [global, trim_all]),
    Bad = [Name || Line <- Lines, Name <- [differs(Line)], Name =/= same],
    [io:format("differs ~s~n", [Name]) || Name <- Bad],
    io:format("checked ~p~n", [length(Lines)]).

differs(Line) ->
    [Name, Original, Written] = binary:split(Line, <<" ">>, [global]),
    Term = binary_to_term(base64:decode(Original)),
    try binary_to_term(base64:decode(Written)) of
        Back when Back =:= Term -> same;
        _ -> Name
    catch _:_ -> Name
    end.

options() ->
    [{"default", []}, {"minor0", [{minor_version, 0}]}, {"minor1", [{minor_version, 1}]},
     {"minor2", [{minor_version, 2}]}, {"compressed", [compressed]}].

terms() ->
    Self = self(),
    Other = spawn(fun() -> receive stop -> ok end end),
    Port = hd(erlang:ports()),
    Ref = make_ref(),
    Alias = alias(),
    Local = fun() -> ok end,
    X = 42,
    Closure = fun(Y) -> {X, Y, Self} end,
    Nested = fun() -> Closure end,
    lists:append([[{Group ++ "-" ++ integer_to_list(I), T} || {I, T} <- lists:zip(lists:seq(1, length(Ts)), Ts)]
                  || {Group, Ts} <- groups(Self, Other, Port, Ref, Alias, Local, Closure, Nested)]).

groups(Self, Other, Port, Ref, Alias, Local, Closure, Nested) ->
    [{"atoms", [ok, 'hello world', '', 'café', '日本語', 'A', '_', list_to_atom(lists:duplicate(255, $a)),
                list_to_atom(lists:duplicate(255, 16#263A)), true, false, nil, null, undefined]},
     {"small-integers", [0, 1, 255, 256, -1, -256]},
     {"integers", [2147483647, -2147483648, 2147483648, -2147483649, 4294967295, 4294967296]},
     {"safe-integers", [1 bsl 52, (1 bsl 53) - 1, -((1 bsl 53) - 1), 1 bsl 53, -(1 bsl 53)]},
     {"big-integers", [1 bsl 64, -(1 bsl 64), 1 bsl 1000, -(1 bsl 2048) + 1, 12345678901234567890123]},
     {"floats", [0.0, -0.0, 1.5, -1.5, 10.0, 1.0e300, 5.0e-324, 9007199254740993.0, 1.0e21, 0.1]},
     {"binaries", [<<>>, <<0, 255, 128, 10>>, <<"héllo"/utf8>>, binary:copy(<<"x">>, 4095),
                   binary:copy(<<1, 2>>, 3000), binary:copy(<<7>>, 100000)]},
     {"bit-strings", [<<1:1>>, <<255, 1:3>>, <<0:7>>, <<"abc", 5:4>>]},
     {"strings", ["abc", "", "héllo", lists:seq(0, 255), lists:seq(1, 70000)]},
     {"lists", [[], [1], [a, [b, [c]]], lists:seq(1, 2000), [1.5, <<"x">>, {}],
                lists:duplicate(1500, {a, 1})]},
     {"improper-lists", [[a | b], [1, 2 | 3], [x | <<>>], [[] | []], [1 | 2.5], [{a} | #{}]]},
     {"tuples", [{}, {a}, {ok, 3}, {error, {nested, [1, 2]}}, list_to_tuple(lists:seq(1, 300)),
                 {{}, [], #{}, <<>>}]},
     {"maps", [#{}, #{a => 1}, #{a => 1, b => [x]}, #{<<"k">> => 1, <<255>> => 2},
               #{1 => one, <<"1">> => bin, "1" => str, '1' => atom, 1.0 => float},
               #{{1, 2} => [x], [k] => v, #{} => empty}, maps:from_list([{K, K * K} || K <- lists:seq(1, 40)]),
               maps:from_list([{list_to_atom("k" ++ integer_to_list(K)), K} || K <- lists:seq(1, 40)]),
               #{a => #{b => #{c => []}}}, #{true => t, false => f, nil => n}]},
     {"identifiers", [Self, Other, Port, Ref, Alias, {Self, [Ref], #{Port => <<>>}}]},
     {"funs", [fun lists:map/2, fun erlang:self/0, Local, Closure, Nested]},
     {"mixed", [{Self, [{ok, <<"x">>}, #{k => [1.0, 2 | tail]}], <<1:5>>, fun lists:seq/2, -0.0}]}].
