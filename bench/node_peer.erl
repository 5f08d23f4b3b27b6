%% The Erlang side of bench/node.js. serve/0 starts, on the node it runs
%% on, the processes the measured node talks to:
%%   echo     {From, T}          -> From ! T
%%   sink     {expect, N, From}  -> takes N more messages, then From ! done
%%   blaster  {blast, To, N, T}  -> To ! T, N times
%% and identity/1, which erpc_calls/5 calls on a node by erpc.
%% The other functions are the same measurements made from an Erlang node,
%% for the node bench/node.js compares JavaScript with.
-module(node_peer).
-export([serve/0, round_trips/3, send_one_way/3, receive_one_way/3, identity/1, erpc_calls/5]).

serve() ->
    register(echo, spawn(fun echo/0)),
    register(sink, spawn(fun sink/0)),
    register(blaster, spawn(fun blaster/0)),
    receive stop -> ok end.

echo() ->
    receive {From, T} -> From ! T end,
    echo().

sink() ->
    receive {expect, N, From} -> take(N), From ! done end,
    sink().

take(0) -> ok;
take(N) -> receive _ -> take(N - 1) end.

blaster() ->
    receive {blast, To, N, T} -> blast(To, N, T) end,
    blaster().

blast(_, 0, _) -> ok;
blast(To, N, T) -> To ! T, blast(To, N - 1, T).

%% How many round trips to Peer's echo fit in Ms milliseconds: {Count, Microseconds}.
round_trips(Peer, T, Ms) ->
    Start = erlang:monotonic_time(microsecond),
    Deadline = Start + Ms * 1000,
    trips({echo, Peer}, T, Deadline, 0, Start).

trips(Echo, T, Deadline, Count, Start) ->
    Echo ! {self(), T},
    receive _ -> ok end,
    Now = erlang:monotonic_time(microsecond),
    if Now >= Deadline -> {Count + 1, Now - Start};
       true -> trips(Echo, T, Deadline, Count + 1, Start)
    end.

%% Microseconds for N messages to Peer's sink, until it has them all.
send_one_way(Peer, T, N) ->
    Start = erlang:monotonic_time(microsecond),
    {sink, Peer} ! {expect, N, self()},
    blast({sink, Peer}, N, T),
    receive done -> ok end,
    erlang:monotonic_time(microsecond) - Start.

%% Microseconds for N messages from Peer's blaster to arrive here.
receive_one_way(Peer, T, N) ->
    Start = erlang:monotonic_time(microsecond),
    {blaster, Peer} ! {blast, self(), N, T},
    take(N),
    erlang:monotonic_time(microsecond) - Start.

identity(T) -> T.

%% How many erpc:call(Node, M, F, [T]) fit in Ms milliseconds, one at a
%% time: {Count, Microseconds}.
erpc_calls(Node, M, F, T, Ms) ->
    Start = erlang:monotonic_time(microsecond),
    calls(Node, M, F, T, Start + Ms * 1000, 0, Start).

calls(Node, M, F, T, Deadline, Count, Start) ->
    _ = erpc:call(Node, M, F, [T]),
    Now = erlang:monotonic_time(microsecond),
    if Now >= Deadline -> {Count + 1, Now - Start};
       true -> calls(Node, M, F, T, Deadline, Count + 1, Start)
    end.
