-- The conversion of every field type between Lua and the library's bytes
-- (lua/src/tqlua.cpp), through the blocking client and the event-loop
-- client: edge values round-trip, a value of the wrong kind or out of range
-- is refused before anything is sent.
local tq = require "tq"
local tqd = require "support.tqd"

local has_integers = math.type ~= nil
local FLT_MAX = 3.4028234663852886e38

-- { field, value set, value read back (default: the same) }
local cases = {
  { "b", true }, { "b", false },
  { "i", 0 }, { "i", -1 }, { "i", -2147483648 }, { "i", 2147483647 },
  { "i", 4294967295, -1 },  -- the unsigned form reads back signed
  { "i", 2147483648, -2147483648 },
  { "i64", 0 }, { "i64", -1 },
  { "a", "" }, { "a", ("x"):rep(256) }, { "a", " ~!\"#$%&'()*+,-./0123456789:;<=>?@" },
  { "s", "" }, { "s", ("\195\169"):rep(128) }, { "s", "snowman \226\152\131" },
  { "m", "00:00:00:00:00:00" }, { "m", "ff:ff:ff:ff:ff:ff" },
  { "m", "AA-BB-CC-DD-EE-0F", "aa:bb:cc:dd:ee:0f" },
  { "f", 0.0 }, { "f", FLT_MAX }, { "f", -FLT_MAX }, { "f", 1.1754943508222875e-38 },
  { "f", 1.401298464324817e-45 }, { "f", 1 / 0 }, { "f", -1 / 0 },
  { "f", 0.1, 0.10000000149011612 },
  { "v4", "0.0.0.0" }, { "v4", "255.255.255.255" }, { "v4", "192.168.001.010", "192.168.1.10" },
  { "v6", "::" }, { "v6", "::1" }, { "v6", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" },
  { "v6", "2001:DB8:0:0:0:0:0:1", "2001:db8::1" },
}
for _, e in ipairs({ "off", "dhcp", "static", "bridge", "x" }) do cases[#cases + 1] = { "e", e } end
if has_integers then
  cases[#cases + 1] = { "i64", math.maxinteger }
  cases[#cases + 1] = { "i64", math.mininteger }
else
  -- Lua 5.1 and LuaJIT: every integer to 2^53, and the powers of two past it.
  cases[#cases + 1] = { "i64", 2 ^ 53 }
  cases[#cases + 1] = { "i64", -2 ^ 53 }
  cases[#cases + 1] = { "i64", 2 ^ 62 }
  cases[#cases + 1] = { "i64", -2 ^ 63 }
end

-- { field, value, kind of the refusal }
local refused = {
  { "b", 1, "type" }, { "b", "true", "type" }, { "b", nil, "type" },
  { "i", 4294967296, "invalid" }, { "i", -2147483649, "invalid" }, { "i", 1.5, "invalid" },
  { "i", "1", "type" }, { "i", 0 / 0, "invalid" }, { "i64", 1 / 0, "invalid" },
  { "i64", 2 ^ 63, "invalid" }, { "i64", true, "type" },
  { "f", 1e39, "invalid" }, { "f", -1e39, "invalid" }, { "f", "1.0", "type" },
  { "a", ("x"):rep(257), "too_long" }, { "a", "a\0b", "invalid" }, { "a", 5, "type" },
  { "s", ("x"):rep(300), "too_long" },
  { "m", "aa:bb:cc:dd:ee", "invalid" }, { "m", "0x12:0:0:0:0:0", "invalid" }, { "m", 1, "type" },
  { "v4", "256.0.0.1", "invalid" }, { "v4", "1.2.3.4\0", "invalid" },
  { "v6", "1:2:3:4:5:6:7:8:9", "invalid" }, { "v6", {}, "type" },
}

local function same(a, b)
  if type(a) == "number" and type(b) == "number" then
    if a ~= a then return b ~= b end
    if a == 0 and b == 0 then return 1 / a == 1 / b end  -- -0.0
  end
  return a == b
end

describe("values", function()
  local d, c, a
  setup(function()
    d = tqd.start()
    c = assert(tq.open(d.path))
    a = assert(tq.async { path = d.path })
  end)
  teardown(function()
    if a then a:close() end
    if c then c:close() end
    if d then d:close() end
  end)

  it("round-trip through the blocking client", function()
    for _, case in ipairs(cases) do
      local field, value, back = case[1], case[2], case[3]
      if back == nil then back = value end
      assert.are.equal(true, (c:set("t", 1, field, value)), field .. " " .. tostring(value))
      local got, err = c:get("t", 1, field)
      assert.is_nil(err)
      assert.is_true(same(got, back), field .. ": set " .. tostring(value) .. ", got " .. tostring(got))
    end
  end)

  it("round-trip through the event-loop client", function()
    for _, case in ipairs(cases) do
      local field, value, back = case[1], case[2], case[3]
      if back == nil then back = value end
      assert.are.equal(true, (a:set("t", 2, field, value)))
      local got, err = a:get("t", 2, field)
      assert.is_nil(err)
      assert.is_true(same(got, back), field .. ": set " .. tostring(value) .. ", got " .. tostring(got))
      -- and what one client set, the other reads
      assert.is_true(same(c:get("t", 2, field), back))
    end
  end)

  it("keep -0.0 and NaN of a float", function()
    local negative_zero = -1 / math.huge  -- (5.1 folds the literal -0.0 to 0.0)
    assert.is_true(c:set("t", 0, "f", negative_zero))
    local v = c:get("t", 0, "f")
    assert.are.equal(-1 / 0, 1 / v)
    assert.is_true(c:set("t", 0, "f", 0 / 0))
    v = c:get("t", 0, "f")
    assert.is_true(v ~= v)
  end)

  it("are integers where the Lua has them", function()
    assert.is_true(c:set("t", 0, "i", 7))
    if has_integers then
      assert.are.equal("integer", math.type(c:get("t", 0, "i")))
      assert.are.equal("integer", math.type(a:get("t", 0, "i")))
      assert.are.equal("float", math.type(c:get("t", 0, "f")))
      -- an integral float is taken as the integer
      assert.is_true(c:set("t", 0, "i", 8.0))
      assert.are.equal(8, c:get("t", 0, "i"))
    end
  end)

  it("read an int64 past what the Lua holds as a too_long error", function()
    local out, ok = d:tqctl("set", "t", "3", "i64", "9007199254740993")
    assert.is_truthy(ok, out)
    local v, err = c:get("t", 3, "i64")
    local av, aerr = a:get("t", 3, "i64")
    if has_integers then
      assert.are.equal(9007199254740993, v)
      assert.are.equal(9007199254740993, av)
    else
      assert.is_nil(v)
      assert.are.equal("too_long", err.kind)
      assert.is_truthy(err.message:find("9007199254740993", 1, true))
      assert.is_nil(av)
      assert.are.equal("too_long", aerr.kind)
    end
  end)

  it("of the wrong kind or range are refused before sending", function()
    -- With the daemon gone, a sent request would end "shutdown": every
    -- refusal here must come first.
    local probe = assert(tq.open(d.path))
    local ap = assert(tq.async { path = d.path })
    -- (each handle knows the types of the fields from a set before)
    for _, case in ipairs(refused) do
      local v = c:get("t", 0, case[1])
      assert.is_true(probe:set("t", 0, case[1], v))
      assert.is_true(ap:set("t", 0, case[1], v))
    end
    d:stop()
    for _, case in ipairs(refused) do
      local ok, err = probe:set("t", 0, case[1], case[2])
      assert.is_nil(ok)
      assert.are.equal(case[3], err.kind, case[1] .. " " .. tostring(case[2]) .. ": " .. err.message)
      assert.are.equal(tq.kinds[case[3]], err.code)
      assert.are.same({ "t", 0, case[1] }, { err.table, err.row, err.field })
      ok, err = ap:set("t", 0, case[1], case[2])
      assert.is_nil(ok)
      assert.are.equal(case[3], err.kind, case[1] .. " " .. tostring(case[2]))
    end
    local ok, err = probe:set("t", 0, "i", 1)
    assert.is_nil(ok)
    assert.are.equal("shutdown", err.kind)
    probe:close()
    ap:close()
    d:launch()
    c:close()
    c = assert(tq.open(d.path))
  end)

  it("come back from get_many and go out with set_many", function()
    local sets, gets = {}, {}
    for i, case in ipairs(cases) do
      if i <= 20 then
        sets[#sets + 1] = { "t", 3, case[1], case[2] }
      end
    end
    -- the last set of each field wins; read each field once after
    assert.is_true(c:set_many(sets))
    local last = {}
    for i, s in ipairs(sets) do last[s[3]] = cases[i][3] == nil and cases[i][2] or cases[i][3] end
    local fields = {}
    for f in pairs(last) do fields[#fields + 1] = f end
    table.sort(fields)
    for _, f in ipairs(fields) do gets[#gets + 1] = { "t", 3, f } end
    local values = assert(c:get_many(gets))
    for i, f in ipairs(fields) do assert.is_true(same(values[i], last[f]), f) end
    -- a refusal of one value sends none
    assert.is_true(c:set("t", 3, "i", 5))
    local ok, err = c:set_many { { "t", 3, "i", 6 }, { "t", 3, "b", "no" } }
    assert.is_nil(ok)
    assert.are.equal("type", err.kind)
    assert.are.equal(2, err.index)
    assert.are.equal(5, c:get("t", 3, "i"))
    -- a field the daemon does not know sends none either
    ok, err = c:set_many { { "t", 3, "i", 9 }, { "t", 9, "i", 1 }, { "nope", 0, "i", 1 } }
    assert.is_nil(ok)
    assert.are.same({ "not_found", 3, "nope" }, { err.kind, err.index, err.table })
    assert.are.equal(5, c:get("t", 3, "i"))
    -- the daemon's first failure in list order, after all were tried
    ok, err = c:set_many { { "t", 3, "i", 9 }, { "t", 9, "i", 1 }, { "t", 3, "b", true } }
    assert.is_nil(ok)
    assert.are.same({ "not_found", 2, 9 }, { err.kind, err.index, err.row })
    assert.are.equal(9, c:get("t", 3, "i"))
    assert.are.equal(true, c:get("t", 3, "b"))
    local vs
    vs, err = c:get_many { { "t", 3, "i" }, { "t", 9, "i" }, { "t", 3, "nope" } }
    assert.is_nil(vs)
    assert.are.same({ "not_found", 2, 9 }, { err.kind, err.index, err.row })
    vs, err = c:get_many { { "t", 3, "i" }, { "t", 3, "nope" } }
    assert.is_nil(vs)
    assert.are.same({ "not_found", 2, "nope" }, { err.kind, err.index, err.field })
  end)
end)
