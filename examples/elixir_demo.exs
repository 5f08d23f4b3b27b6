# Talks to examples/elixir_demo.js from Elixir, with no Mix project:
#
#   elixir --sname ex1@localhost --cookie vantrel-demo examples/elixir_demo.exs
#
# VANTREL_DEMO_NAME names the JavaScript node (default js@localhost).
js = String.to_atom(System.get_env("VANTREL_DEMO_NAME", "js@localhost"))

true = Node.connect(js)
IO.puts("connected to #{js}")

# A gen_server on the JavaScript side: call, cast, and sys's view of it.
IO.puts("counter: #{GenServer.call({:counter, js}, 2)}")
IO.puts("counter: #{GenServer.call({:counter, js}, 3)}")
GenServer.cast({:counter, js}, :reset)
IO.puts("after reset: #{:sys.get_state({:counter, js})}")

# A registered name, as any process's.
send({:inbox, js}, {:ping, self()})

receive do
  {:pong, node} -> IO.puts("pong from #{node}")
after
  5000 -> IO.puts("no pong")
end

# Exposed JavaScript functions, as any node's functions.
IO.puts("add: #{:erpc.call(js, :calc, :add, [1, 2])}")
IO.puts("upcase: #{:erpc.call(js, :calc, :upcase, ["héllo"])}")

try do
  :erpc.call(js, :calc, :div, [1, 0])
rescue
  error in ErlangError -> IO.puts("div: #{inspect(error.original)}")
end
