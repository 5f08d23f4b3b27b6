#!/usr/bin/env escript
%% -*- erlang -*-
%% Runs examples/worker.js as a port, sends it a few requests as terms and
%% prints each reply (a long binary cut short). Requests too long for the
%% packet size are left out.
%%
%%   escript examples/port_demo.escript [PacketSize]
%%
%% PacketSize is 1, 2 or 4 (default 4). The environment variable NODE names
%% the node executable to run; when it is unset, node is looked up on PATH.
-mode(compile).

main([]) -> main(["4"]);
main([PacketText]) when PacketText =:= "1"; PacketText =:= "2"; PacketText =:= "4" ->
    io:setopts([{encoding, unicode}]),
    Packet = list_to_integer(PacketText),
    Node = node_executable(),
    Worker = filename:join(filename:dirname(filename:absname(escript:script_name())),
                           "worker.js"),
    Port = open_port({spawn_executable, Node},
                     [{args, [Worker, PacketText]}, {packet, Packet}, binary, exit_status]),
    Limit = 1 bsl (8 * Packet),
    [call(Port, Request) || Request <- requests(), byte_size(term_to_binary(Request)) < Limit],
    port_close(Port),
    io:format("done~n");
main(_) ->
    io:format(standard_error, "usage: escript port_demo.escript [1 | 2 | 4]~n", []),
    halt(2).

requests() ->
    [{add, 1, 2},
     {add, 1 bsl 70, 1 bsl 70},
     {upcase, <<"héllo"/utf8>>},
     {echo, #{id => 42, tags => [a, b], pi => 3.5, ok => true, none => nil}},
     {size, binary:copy(<<"ab">>, 50000)},
     {repeat, <<"ab">>, 40000},
     {divide, 1, 0},
     {upcase, 42}].

call(Port, Request) ->
    port_command(Port, term_to_binary(Request)),
    receive
        {Port, {data, Reply}} ->
            io:format("~0tP -> ~0tP~n", [Request, 12, binary_to_term(Reply), 12]);
        {Port, {exit_status, Status}} ->
            io:format(standard_error, "worker exited with status ~b~n", [Status]),
            halt(1)
    after 10000 ->
            io:format(standard_error, "no reply to ~0tP~n", [Request, 12]),
            halt(1)
    end.

node_executable() ->
    case os:getenv("NODE") of
        false ->
            case os:find_executable("node") of
                false ->
                    io:format(standard_error, "node not found on PATH; set NODE~n", []),
                    halt(1);
                Path -> Path
            end;
        Path -> Path
    end.
