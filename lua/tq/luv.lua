-- tq.luv - the event-loop client of tq in a luv (libuv) loop.
--
--   local uv = require "luv"
--   local a = assert(require("tq.luv").async{path = "/run/tq/sock"})
--   coroutine.wrap(function()
--     print(a:get("net", 0, "mtu"))   -- yields until the answer
--     a:close()
--   end)()
--   uv.run()
--
-- A poll handle on the client's descriptor runs a:process() whenever it is
-- readable (answers, deadlines and reconnects all make it readable), and
-- the answers resume the coroutines that wait for them. a:close() stops
-- the poll handle and closes the handle in the loop's next turn.
local tq = require "tq"

local M = {}

--- Attaches the tq.async handle a to the luv loop (uv: the luv module;
--- default require "luv"). a.
function M.attach(a, uv)
  uv = uv or require "luv"
  local poll = uv.new_poll(assert(a:fd()))
  poll:start("r", function()
    if poll:is_closing() then return end
    local ok = a:process()
    -- down for good: nothing more to wait for
    if not ok and not poll:is_closing() then a:close() end
  end)
  -- The handle closes once libuv is done with the poll handle (in the
  -- loop's next turn), so that libuv never watches a closed descriptor.
  local close = a.close
  a.close = function(self)
    if not poll:is_closing() then
      poll:stop()
      poll:close(function() close(self) end)
    end
    return true
  end
  a._luv_poll = poll
  return a
end

--- tq.async(opts) attached to the luv loop: the handle, or nil, err.
function M.async(opts, uv)
  local a, err = tq.async(opts)
  if not a then return nil, err end
  return M.attach(a, uv)
end

return M
