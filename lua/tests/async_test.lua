-- The event-loop client under coroutines (lua/src/tqlua_async.cpp and
-- tqlua_async.lua, lua/tq/luv.lua, lua/tq/cqueues.lua): requests that yield
-- until their answers, many in flight on one handle, a watch across a
-- daemon restart, error kinds, the luv and cqueues loops, a handle
-- collected while requests wait.
local tq = require "tq"
local tqd = require "support.tqd"

describe("the event-loop client", function()
  local d, c
  setup(function()
    d = tqd.start()
    c = assert(tq.open(d.path))
  end)
  teardown(function()
    if c then c:close() end
    if d then d:close() end
  end)

  it("keeps 1,000 requests from coroutines in flight on one handle", function()
    for r = 0, 3 do assert.is_true(c:set("t", r, "counter", 100 + r)) end
    local slow = tqd.start { "--delay-ms", "300" }
    finally(function() slow:close() end)
    local h = assert(tq.open(slow.path))
    for r = 0, 3 do assert.is_true(h:set("t", r, "counter", 100 + r)) end
    h:close()
    local a = assert(tq.async { path = slow.path, timeout = 30 })
    local got, wrong = 0, 0
    for i = 1, 1000 do
      a:spawn(function()
        local row = i % 4
        local v, err = a:get("t", row, "counter")
        if v == 100 + row then got = got + 1 else wrong = wrong + 1 end
        assert(err == nil)
      end)
    end
    -- every coroutine is waiting at once: none has its answer yet
    assert.are.equal(1000, a:pending())
    assert.are.equal(0, got)
    assert.is_true(a:run())
    assert.are.same({ 1000, 0 }, { got, wrong })
    a:close()
  end)

  it("gives each waiting coroutine its own answer or error", function()
    local a = assert(tq.async { path = d.path })
    local results = {}
    local function job(name, fn)
      a:spawn(function()
        local v, err = fn()
        results[name] = err and err.kind or v
      end)
    end
    assert.is_true(c:set("t", 0, "a", "hello"))
    job("get", function() return a:get("t", 0, "a") end)
    job("missing", function() return a:get("t", 0, "nope") end)
    job("row", function() return a:get("t", 7, "a") end)
    job("set", function() return a:set("t", 1, "i", 77) end)
    job("badset", function() return a:set("t", 1, "i", "x") end)
    job("enum", function() return a:set("t", 1, "e", "nope") end)
    job("info", function()
      local info, err = a:info("t", 0, "e")
      return info and table.concat(info.values, ","), err
    end)
    job("byindex", function()
      local info, err = a:info("t", 0, 1)
      return info and info.name .. ":" .. info.type, err
    end)
    job("lock", function()
      local ok, err = a:lock("t")
      if not ok then return nil, err end
      return a:unlock("t")
    end)
    job("name", function() return a:get(("n"):rep(64), 0, "a") end)
    assert.is_true(a:run())
    assert.are.same({
      get = "hello", missing = "not_found", row = "not_found", set = true, badset = "type",
      enum = "encoding", info = "off,dhcp,static,bridge,x", byindex = "i:int", lock = true,
      name = "invalid",
    }, results)
    assert.are.equal(77, c:get("t", 1, "i"))
    -- on the main thread a request runs the handle's loop until its answer
    assert.are.equal("hello", a:get("t", 0, "a"))
    -- and with a callback it returns at once
    local seen
    assert.is_truthy(a:get("t", 0, "a", function(v, err) seen = v or err end))
    assert.is_nil(seen)
    assert.is_true(a:run())
    assert.are.equal("hello", seen)
    a:close()
  end)

  it("reports timeout, cancelled, shutdown and errors of coroutines", function()
    local mute = tqd.start { "--drop-every", "2" }
    finally(function() mute:close() end)
    local reported = {}
    local a = assert(tq.async { path = mute.path, timeout = 0.3,
      on_error = function(msg, what) reported[#reported + 1] = what .. ":" .. tostring(msg) end })
    local kinds = {}
    for i = 1, 4 do
      a:spawn(function()
        local _, err = a:get("t", 0, "i")
        kinds[i] = err and err.kind or "answer"
      end)
    end
    assert.is_true(a:run())
    table.sort(kinds)
    assert.are.same({ "answer", "answer", "timeout", "timeout" }, kinds)
    -- cancelled
    local id = a:get("t", 0, "i", function(_, err) kinds.cancel = err.kind end)
    assert.is_true(a:cancel(id))
    assert.is_true(a:run())
    assert.are.equal("cancelled", kinds.cancel)
    -- a coroutine that raises: reported, the others go on
    local after = false
    a:spawn(function()
      a:get("t", 0, "i")
      error("in the coroutine", 0)
    end)
    a:spawn(function()
      a:get("t", 0, "i")
      after = true
    end)
    assert.is_true(a:run())
    assert.is_true(after)
    assert.are.same({ "coroutine:in the coroutine" }, reported)
    -- close: every waiting request ends with shutdown
    local ends = {}
    for i = 1, 3 do
      a:spawn(function()
        local _, err = a:get("t", 0, "i")
        ends[i] = err.kind
      end)
    end
    a:close()
    assert.are.same({ "shutdown", "shutdown", "shutdown" }, ends)
    local v, err = a:get("t", 0, "i")
    assert.are.equal("shutdown", err.kind)
    -- a coroutine resumed by something else while it waits is told
    local b = assert(tq.async { path = d.path })
    local co = b:spawn(function() return b:get("t", 0, "i") end)
    local ok, msg = coroutine.resume(co, "stray")
    assert.is_false(ok)
    assert.is_truthy(tostring(msg):find("resumed by something else", 1, true))
    b:close()
  end)

  it("watches a field across a daemon restart", function()
    local a = assert(tq.async { path = d.path, reconnect = { min = 0.05, max = 0.2 } })
    assert.is_true(c:set("t", 0, "counter", 1))
    local values, ended = {}, false
    local each, w = assert(a:watch("t", 0, "counter"))
    a:spawn(function()
      if _VERSION == "Lua 5.1" and not jit then
        -- Lua 5.1 cannot yield inside the iterator of a for loop
        while true do
          local v = w:next()
          if v == nil then break end
          if v ~= false then values[#values + 1] = v end
        end
      else
        for v in each do
          if v ~= false then values[#values + 1] = v end
        end
      end
      ended = true
    end)
    local function saw(x)
      return function()
        a:step(0.05)
        return values[#values] == x
      end
    end
    assert.is_true(tqd.wait_until(saw(1)))
    assert.is_true(c:set("t", 0, "counter", 2))
    assert.is_true(tqd.wait_until(saw(2)))
    c:close()
    d:restart()  -- the values start again from the schema's (0)
    assert.is_true(tqd.wait_until(saw(0)))
    c = assert(tq.open(d.path))
    assert.is_true(c:set("t", 0, "counter", 3))
    assert.is_true(tqd.wait_until(saw(3)))
    assert.is_false(ended)
    assert.are.same({ 1, 2, 0, 3 }, values)
    w:close()
    assert.is_true(tqd.wait_until(function()
      a:step(0.05)
      return ended
    end))
    assert.are.equal("cancelled", w.err.kind)
    a:close()
  end)

  local luv_it = os.getenv("TQ_LUA_NO_LUV") and pending or it
  luv_it("runs in a luv loop", function()
    local uv = require "luv"
    local a = assert(require("tq.luv").async { path = d.path })
    assert.is_true(c:set("t", 0, "a", "luv"))
    local got = {}
    for i = 1, 64 do
      coroutine.wrap(function()
        local v = a:get("t", 0, "a")
        got[#got + 1] = v
        if #got == 64 then a:close() end
      end)()
    end
    uv.run()
    assert.are.equal(64, #got)
    assert.are.equal("luv", got[64])
  end)

  it("runs in a cqueues controller", function()
    local cqueues = require "cqueues"
    local cq = cqueues.new()
    local a = assert(require("tq.cqueues").async({ path = d.path }, cq))
    assert.is_true(c:set("t", 0, "a", "cq"))
    local got = {}
    local left = 64
    for _ = 1, 64 do
      cq:wrap(function()
        local v = a:get("t", 0, "a")
        got[#got + 1] = v
        assert(a:set("t", 0, "i", #got))
        left = left - 1
        if left == 0 then a:close() end
      end)
    end
    assert(cq:loop())
    assert.are.equal(64, #got)
    assert.are.equal("cq", got[64])
  end)

  it("closes a handle collected while requests wait", function()
    local slow = tqd.start { "--delay-ms", "2000" }
    finally(function() slow:close() end)
    collectgarbage()
    local base = tqd.fd_count()
    do
      local a = assert(tq.async { path = slow.path })
      for _ = 1, 100 do a:spawn(function() a:get("t", 0, "i") end) end
      a:step(0)
      assert.are.equal(100, a:pending())
    end
    collectgarbage()
    collectgarbage()
    assert.is_true(tqd.wait_until(function()
      collectgarbage()
      return tqd.fd_count() <= base
    end))
  end)

  it("keeps memory flat over 100,000 requests", function()
    local a = assert(tq.async { path = d.path })
    assert.is_true(c:set("t", 0, "a", "steady"))
    local function round(n)
      local left = n
      for _ = 1, 100 do
        a:spawn(function()
          while left > 0 do
            left = left - 1
            assert(a:get("t", 0, "a") == "steady")
          end
        end)
      end
      assert(a:run())
      collectgarbage()
      collectgarbage()
    end
    round(5000)
    local heap = collectgarbage("count")
    round(100000)
    assert.is_true(collectgarbage("count") - heap < 64, "Lua heap grew")
    a:close()
  end)
end)
