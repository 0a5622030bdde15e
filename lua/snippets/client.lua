local tq = require "tq"

local c = assert(tq.open { path = arg[1] or "/run/tq/sock", timeout = 2 })
assert(c:set("net", 0, "mtu", 1400))
print("mtu", c:get("net", 0, "mtu"))
print("mac", c:get("net", 0, "mac"))
assert(c:lock("net", function()
  return c:set_many { { "net", 1, "mode", "static" }, { "net", 1, "ipv4", "10.0.0.2" } }
end))
print(table.concat(assert(c:get_many { { "net", 1, "mode" }, { "net", 1, "ipv4" } }), " "))
local ok, err = c:set("net", 0, "mtu", "1500")
print(ok, err.kind, err.field)
local _, missing = c:get("net", 9, "mtu")
print(missing)
c:close()
