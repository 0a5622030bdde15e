-- The Lua module's figures, paired in one run against the C client on the
-- same daemon (bench/run.sh runs this after tqbench, with the same tqd):
--
--   lua_get_vs_c_get: c:get of an int field from Lua / tq_get_int from C on
--     the same handle, time per get (goal <= 1.2);
--   lua_async_gather64_vs_c_async_pipe64: gets per second of 64 coroutines
--     on one tq.async handle / the C event-loop client with 64 in flight
--     (goal >= 0.7).
--
--   lua bench/lua_bench.lua SOCKET [--quick] [--rounds N] [--json FILE]
--
-- Each ratio is measured in alternating blocks, one value per round; its
-- median is the figure. With --json, the JSON object of the figures is
-- written to FILE (bench/run.sh merges it into its own).
local tq = require "tq"

local path = assert(arg[1], "usage: lua_bench.lua SOCKET [--quick] [--rounds N] [--json FILE]")
local quick, rounds, json = false, nil, nil
local i = 2
while arg[i] do
  if arg[i] == "--quick" then quick = true
  elseif arg[i] == "--rounds" then i = i + 1; rounds = tonumber(arg[i])
  elseif arg[i] == "--json" then i = i + 1; json = arg[i]
  end
  i = i + 1
end
rounds = rounds and math.max(rounds, 3) or (quick and 3 or 7)
local block = quick and 0.15 or 0.6
local now = tq._now

local function median(t)
  local s = {}
  for k, v in ipairs(t) do s[k] = v end
  table.sort(s)
  local n = #s
  if n % 2 == 1 then return s[(n + 1) / 2] end
  return (s[n / 2] + s[n / 2 + 1]) / 2
end

local ratios, figures = {}, {}
local function add(tbl, k, v)
  tbl[k] = tbl[k] or {}
  table.insert(tbl[k], v)
end

-- Blocking gets.
local c = assert(tq.open(path))
assert(c:get("net", 0, "mtu"))
local function lua_per(n)
  local t0 = now()
  for _ = 1, n do c:get("net", 0, "mtu") end
  return (now() - t0) / n
end
local function c_per(n) return c:_c_get_loop("net", 0, "mtu", n) / n end
local n = math.max(50, math.floor(block / lua_per(2000)))
for r = 1, rounds do
  local t = {}
  if r % 2 == 1 then t.l = lua_per(n); t.c = c_per(n) else t.c = c_per(n); t.l = lua_per(n) end
  add(ratios, "lua_get_vs_c_get", t.l / t.c)
  add(figures, "c:get (Lua, blocking)", t.l * 1e6)
  add(figures, "C tq_get_int (same handle)", t.c * 1e6)
end
c:close()

-- 64 coroutines in flight on one event-loop handle.
local a = assert(tq.async { path = path })
local function lua_rate(seconds)
  local count, stop = 0, now() + seconds
  local t0 = now()
  for k = 1, 64 do
    a:spawn(function()
      while now() < stop do
        assert(a:get("net", k % 4, "mtu"))
        count = count + 1
      end
    end)
  end
  assert(a:run())
  return count / (now() - t0)
end
lua_rate(0.05)
for r = 1, rounds do
  local l, cr
  if r % 2 == 1 then
    l = lua_rate(block)
    cr = tq._c_async_rate(path, "net", 0, "mtu", 64, block)
  else
    cr = tq._c_async_rate(path, "net", 0, "mtu", 64, block)
    l = lua_rate(block)
  end
  add(ratios, "lua_async_gather64_vs_c_async_pipe64", l / cr)
  add(figures, "tq.async, 64 coroutines in flight", l)
  add(figures, "C tq_async_get, 64 in flight", cr)
end
a:close()

local goals = {
  { "lua_get_vs_c_get", "<= 1.2", function(v) return v <= 1.2 end },
  { "lua_async_gather64_vs_c_async_pipe64", ">= 0.7", function(v) return v >= 0.7 end },
}
local units = { ["c:get (Lua, blocking)"] = "us", ["C tq_get_int (same handle)"] = "us",
  ["tq.async, 64 coroutines in flight"] = "gets/s", ["C tq_async_get, 64 in flight"] = "gets/s" }
print(("\n== lua (module tq; %s)"):format(jit and jit.version or _VERSION))
local names = {}
for k in pairs(figures) do names[#names + 1] = k end
table.sort(names)
for _, k in ipairs(names) do print(("  %-64s %12.1f %s"):format(k, median(figures[k]), units[k])) end
local notes, top = {}, {}
for _, g in ipairs(goals) do
  local m = median(ratios[g[1]])
  top[g[1]] = m
  local line = ("%s = %.3f (goal %s): %s"):format(g[1], m, g[2], g[3](m) and "met" or "MISSED")
  print("  " .. line)
  notes[#notes + 1] = line
end

if json then
  local function q(s) return '"' .. s:gsub('[%c"\\]', function(ch)
    return ("\\u%04x"):format(ch:byte()) end) .. '"' end
  local function list(t)
    local parts = {}
    for k, v in ipairs(t) do parts[k] = ("%.6g"):format(v) end
    return "[" .. table.concat(parts, ", ") .. "]"
  end
  local out = { "{" }
  for _, g in ipairs(goals) do out[#out + 1] = ("  %s: %.6g,"):format(q(g[1]), top[g[1]]) end
  out[#out + 1] = '  "figures": ['
  for k, name in ipairs(names) do
    local v = figures[name]
    table.sort(v)
    out[#out + 1] = ('    {"name": %s, "unit": %s, "median": %.6g, "p99": -1, "min": %.6g, "max": %.6g, "rounds": %s, "note": ""}%s')
      :format(q("lua: " .. name), q(units[name]), median(v), v[1], v[#v], list(v), k < #names and "," or "")
  end
  out[#out + 1] = "  ],"
  out[#out + 1] = '  "ratio_rounds": {'
  for k, g in ipairs(goals) do
    out[#out + 1] = ("    %s: %s%s"):format(q(g[1]), list(ratios[g[1]]), k < #goals and "," or "")
  end
  out[#out + 1] = "  },"
  local ns = {}
  for k, s in ipairs(notes) do ns[k] = q(s) end
  out[#out + 1] = '  "notes": [' .. table.concat(ns, ", ") .. "]"
  out[#out + 1] = "}"
  local f = assert(io.open(json, "w"))
  f:write(table.concat(out, "\n"), "\n")
  f:close()
end
