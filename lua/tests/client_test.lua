-- The blocking client (lua/src/tqlua_client.cpp): error values and their
-- kinds from tqd's faults, names and rows refused before sending, locks,
-- subscriptions whose callbacks run only from dispatch, a handle collected,
-- memory over many calls.
local tq = require "tq"
local tqd = require "support.tqd"
require "support.args"

local under_asan = (os.getenv("LD_PRELOAD") or ""):find("asan") ~= nil

describe("the blocking client", function()
  local d, c
  setup(function()
    d = tqd.start()
    c = assert(tq.open { path = d.path })
  end)
  teardown(function()
    if c then c:close() end
    if d then d:close() end
  end)

  it("returns nil and an error value with kind, code and place", function()
    local cases = {
      -- call arguments, kind, table, row, field of the error
      { { "t", 0, "nope" }, "not_found", "t", 0, "nope" },
      { { "t", 4, "i" }, "not_found", "t", 4, "i" },
      { { "nope", 0, "i" }, "not_found", "nope", 0, "i" },
      { { ("n"):rep(63), 4294967295, ("f"):rep(63) }, "not_found", ("n"):rep(63), 4294967295,
        ("f"):rep(63) },
      { { ("n"):rep(64), 0, "i" }, "invalid" },
      { { "t\0x", 0, "i" }, "invalid" },
      { { "t", 0, ("f"):rep(64) }, "invalid", "t", 0 },
      { { "t", 0, "i\0" }, "invalid", "t", 0 },
      { { "t", -1, "i" }, "invalid", "t" },
      { { "t", 4294967296, "i" }, "invalid", "t" },
      { { "t", 0.5, "i" }, "invalid", "t" },
      { { "t", "0", "i" }, "invalid", "t" },
      { { 5, 0, "i" }, "invalid" },
    }
    for _, case in ipairs(cases) do
      local v, err = c:get(unpack_args(case[1]))
      assert.is_nil(v)
      assert.is_true(tq.is_error(err))
      assert.are.equal(case[2], err.kind, err.message)
      assert.are.equal(tq.kinds[case[2]], err.code)
      assert.are.same({ case[3], case[4], case[5] }, { err.table, err.row, err.field })
      assert.are.equal(err.message, tostring(err))
      assert.is_truthy(err.message:find("^tq: " .. case[2] .. ": "))
    end
  end)

  it("refuses bad names and rows before sending", function()
    local probe = assert(tq.open(d.path))
    assert.is_true(probe:set("t", 0, "i", 1))
    d:stop()
    for _, args in ipairs { { ("n"):rep(64), 0, "i" }, { "t\0", 0, "i" }, { "t", -1, "i" },
      { "t", 2 ^ 32, "i" }, { "t", 0, ("f"):rep(64) } } do
      local v, err = probe:get(unpack_args(args))
      assert.is_nil(v)
      assert.are.equal("invalid", err.kind)
      v, err = probe:set(args[1], args[2], args[3], 1)
      assert.are.equal("invalid", err.kind)
    end
    for _, name in ipairs { ("n"):rep(64), "t\0" } do
      local ok, err = probe:lock(name)
      assert.are.equal("invalid", err.kind)
      ok, err = probe:subscribe(name, function() end)
      assert.are.equal("invalid", err.kind)
    end
    local v, err = probe:get("t", 0, "i")
    assert.are.equal("shutdown", err.kind)
    probe:close()
    d:launch()
    c:close()
    c = assert(tq.open(d.path))
  end)

  it("reports timeout, shutdown, encoding, too_long and wrong_peer", function()
    -- The daemon's refusals.
    local ok, err = c:set("t", 0, "e", "nope")
    assert.are.equal("encoding", err.kind)
    ok, err = c:set("t", 0, "a", "bell\7")
    assert.are.equal("encoding", err.kind)
    ok, err = c:set("t", 0, "s", "\255\254")
    assert.are.equal("encoding", err.kind)
    ok, err = c:set("u", 0, "short", "12345")
    assert.are.equal("too_long", err.kind)
    -- A connection the daemon closes: shutdown, and on_lost from dispatch.
    local closing, mute = tqd.start { "--close-after", "1" }, nil
    finally(function()  -- (one finally per test)
      closing:close()
      if mute then mute:close() end
    end)
    local lost = 0
    local h = assert(tq.open { path = closing.path, on_lost = function() lost = lost + 1 end })
    assert.is_truthy(h:info("t", 0, "i"))  -- the one request answered
    local _, e = h:get("t", 0, "i")
    assert.are.equal("shutdown", e.kind)
    assert.are.equal(0, lost)  -- not before dispatch
    assert.is_true(tqd.wait_until(function()
      h:dispatch(0.05)
      return lost == 1
    end))
    h:close()
    -- No daemon at the path.
    ok, err = tq.open(d.dir .. "/none")
    assert.is_nil(ok)
    assert.are.equal("shutdown", err.kind)
    assert.are.equal(2, err.errno)  -- ENOENT
    -- A daemon of another user than required.
    ok, err = tq.open { path = d.path, peer_uid = 4242 }
    assert.is_nil(ok)
    assert.are.equal("wrong_peer", err.kind)
    assert.are.equal(0, err.peer_uid)
    -- Deadlines that are no positive number of seconds up to a day.
    for _, t in ipairs { 0, -1, 0 / 0, 86400.001, math.huge, "1", true } do
      ok, err = tq.open { path = d.path, timeout = t }
      assert.is_nil(ok)
      assert.are.equal("invalid", err.kind, tostring(t))
    end
    -- A daemon that never answers: the library's deadline of 10 s.
    mute = tqd.start { "--drop-every", "1" }
    h = assert(tq.open(mute.path))
    local v
    v, err = h:get("t", 0, "i")
    assert.is_nil(v)
    assert.are.equal("timeout", err.kind)
    h:close()
  end)

  it("waits at most its timeout= per call", function()
    local slow = tqd.start { "--delay-ms", "2000" }
    finally(function() slow:close() end)
    -- Answers 2 s late: past a deadline of 0.2 s (by more than the
    -- library's half-second sweep), within one of 5 s and of a day.
    local short = assert(tq.open { path = slow.path, timeout = 0.2 })
    local long = assert(tq.open { path = slow.path, timeout = 5 })
    local day = assert(tq.open { path = slow.path, timeout = 86400 })
    local v, err = short:get("t", 0, "i")
    assert.is_nil(v)
    assert.are.equal("timeout", err.kind)
    assert.are.same({ "t", 0, "i" }, { err.table, err.row, err.field })
    assert.is_true(long:set("t", 0, "i", 7))
    assert.are.equal(7, day:get("t", 0, "i"))
    short:close()
    long:close()
    day:close()
  end)

  it("unlocks when the function returns or raises", function()
    local other = assert(tq.open(d.path))
    local r1, r2 = c:lock("t", function(x, y) return x + y, "second" end, 2, 3)
    assert.are.same({ 5, "second" }, { r1, r2 })
    -- a lock still held would keep the other client's lock waiting
    assert.is_true(other:lock("t", function() end))
    local ok, msg = pcall(c.lock, c, "t", function() error("inside", 0) end)
    assert.is_false(ok)
    assert.are.equal("inside", msg)
    assert.is_true(other:lock("t"))
    assert.is_true(other:unlock("t"))
    assert.is_true(c:lock("t", function() end))
    local _, err = c:lock("nope", function() error("never run") end)
    assert.are.equal("not_found", err.kind)
    other:close()
  end)

  it("runs subscriber callbacks only from dispatch, on the script's thread", function()
    local seen = {}
    assert.is_true(c:subscribe("t", function(t, r, f) seen[#seen + 1] = t .. r .. f end))
    local writer = assert(tq.open(d.path))
    assert.is_true(writer:set("t", 1, "i", 11))
    assert.is_true(writer:set("t", 2, "i", 12))
    -- nothing runs inside the other calls of the handle
    for _ = 1, 20 do c:get("t", 0, "i") end
    assert.are.same({}, seen)
    assert.is_true(tqd.wait_until(function()
      c:dispatch(0.05)
      return #seen == 2
    end))
    -- up to three library threads hand notifications over, so two close
    -- together may come in either order
    table.sort(seen)
    assert.are.same({ "t1i", "t2i" }, seen)
    -- a callback that raises: the others still run, the error goes to the handler
    local errors, ran = {}, 0
    local h = assert(tq.open { path = d.path, on_callback_error = function(e, what)
      errors[#errors + 1] = what .. ":" .. tostring(e)
    end })
    assert.is_true(h:subscribe("t", function(_, r)
      ran = ran + 1
      if r == 1 then error("boom", 0) end
    end))
    assert.is_true(writer:set("t", 1, "i", 21))
    assert.is_true(writer:set("t", 2, "i", 22))
    assert.is_true(tqd.wait_until(function()
      h:dispatch(0.05)
      return ran == 2
    end))
    assert.are.same({ "subscriber:boom" }, errors)
    -- unsubscribed: no more callbacks
    assert.is_true(h:unsubscribe("t"))
    assert.is_true(writer:set("t", 1, "i", 31))
    assert.is_true(c:get("t", 1, "i") == 31)
    h:dispatch(0.2)
    assert.are.equal(2, ran)
    h:close()
    writer:close()
    assert.is_true(c:unsubscribe("t"))
  end)

  it("closes with close, __gc and __close, and refuses calls after", function()
    local base = tqd.fd_count()
    for _ = 1, 20 do
      local h = assert(tq.open(d.path))
      assert.is_true(h:subscribe("t", function() end))
      h = nil  -- luacheck: ignore
    end
    collectgarbage()
    collectgarbage()
    assert.is_true(tqd.wait_until(function() return tqd.fd_count() <= base end))
    local h = assert(tq.open(d.path))
    assert.is_true(h:close())
    assert.is_true(h:closed())
    local v, err = h:get("t", 0, "i")
    assert.are.equal("shutdown", err.kind)
    assert.is_true(h:close())
    if _VERSION == "Lua 5.4" then
      local chunk = assert(load([[
        local tq, path = ...
        local outer
        do
          local h <close> = assert(tq.open(path))
          outer = h
        end
        return outer:closed()
      ]]))
      assert.is_true(chunk(tq, d.path))
    end
  end)

  it("keeps memory flat over 100,000 calls", function()
    assert.is_true(c:set("t", 0, "a", "steady"))
    local function round(n)
      for _ = 1, n do
        assert(c:get("t", 0, "a"))
        local _, err = c:get("t", 9, "a")
        assert(err.kind == "not_found")
      end
      collectgarbage()
      collectgarbage()
    end
    round(5000)
    local heap, rss = collectgarbage("count"), tqd.rss_kb()
    round(50000)
    assert.is_true(collectgarbage("count") - heap < 64, "Lua heap grew")
    if not under_asan then
      assert.is_true(tqd.rss_kb() - rss < 2048, "RSS grew by " .. (tqd.rss_kb() - rss) .. " kB")
    end
  end)
end)
