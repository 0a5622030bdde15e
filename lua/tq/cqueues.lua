-- tq.cqueues - the event-loop client of tq in a cqueues controller.
--
--   local cqueues = require "cqueues"
--   local cq = cqueues.new()
--   local a = assert(require("tq.cqueues").async({path = "/run/tq/sock"}, cq))
--   cq:wrap(function()
--     print(a:get("net", 0, "mtu"))   -- waits in this coroutine only
--     a:close()
--   end)
--   assert(cq:loop())
--
-- cqueues runs its own coroutines, so a request made in one of them waits
-- on a cqueues condition instead of a plain yield; one pump coroutine of
-- the controller polls the client's descriptor and runs a:process(). The
-- pump ends with a:close().
local tq = require "tq"
local cqueues = require "cqueues"
local condition = require "cqueues.condition"

local M = {}

--- Attaches the tq.async handle a to the controller cq. a.
function M.attach(a, cq)
  local closing = condition.new()
  a._suspend = function(register)
    local cond = condition.new()
    local done, v, e = false, nil, nil
    register(function(x, y)
      done, v, e = true, x, y
      cond:signal()
    end)
    while not done do cond:wait() end
    return v, e
  end
  local close = a.close
  a.close = function(self)
    -- cqueues forgets a descriptor only when told, before it is closed
    local fd = self:fd()
    if fd then cqueues.cancel(fd) end
    local r = close(self)
    closing:signal()
    return r
  end
  cq:wrap(function()
    while not a:closed() do
      local fd = a:fd()
      if not fd then break end
      cqueues.poll({ pollfd = fd, events = "r" }, closing, a:timeout())
      if a:closed() then break end
      local ok = a:process()
      if not ok then break end
    end
  end)
  return a
end

--- tq.async(opts) attached to the controller cq: the handle, or nil, err.
function M.async(opts, cq)
  local a, err = tq.async(opts)
  if not a then return nil, err end
  return M.attach(a, cq)
end

return M
