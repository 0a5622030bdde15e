local tq = require "tq"

local a = assert(tq.async { path = arg[1] or "/run/tq/sock", reconnect = true })
local total = 0
for row = 0, 3 do
  a:spawn(function()  -- each coroutine waits for its own answers
    local mtu = assert(a:get("net", row, "mtu"))
    total = total + mtu
  end)
end
assert(a:run())  -- until no coroutine waits
print("total mtu", total)
local _, w = assert(a:watch("net", 2, "mode"))
a:spawn(function()
  -- (or for mode in a:watch(...) do, where the Lua is not 5.1)
  local mode = w:next()
  while mode do
    print("mode", mode)
    if mode == "static" then break end
    assert(a:set("net", 2, "mode", "static"))
    mode = w:next()
  end
  a:close()
end)
a:run(function() return a:closed() end)
