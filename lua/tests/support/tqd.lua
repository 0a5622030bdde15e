-- support/tqd.lua - the reference daemon tqd as a child of a busted test,
-- on a socket in a private temporary directory, and the test's helpers.
--
--   local tqd = require "support.tqd"
--   local d = tqd.start{"--delay-ms", "300"}   -- waits until it serves
--   local c = assert(tq.open(d.path))
--   d:stop()                                   -- or d:restart()
--
-- A test closes every daemon it started, also when it fails (busted keeps
-- one finally per test: close them all in it), else the collection of the
-- daemon's pipe waits for its end.
--
-- tqd runs under setpriv --pdeathsig KILL as a direct child of the Lua
-- process, so a test that dies never leaves a daemon behind. Its standard
-- error goes to d.dir .. "/tqd.err".
local tq = require "tq"

local M = {}
M.TQD = assert(os.getenv("TQ_TQD"), "TQ_TQD names the tqd to run")
M.TQCTL = os.getenv("TQ_TQCTL")
M.SCHEMA = (debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "schema.json"

local function sh_quote(s) return "'" .. tostring(s):gsub("'", "'\\''") .. "'" end

-- Sleeps a little: the step of every wait below (never a wait by itself).
function M.nap(seconds) os.execute("sleep " .. (seconds or 0.01)) end

-- Waits until cond() is true, for at most limit seconds (default 20);
-- whether it became true.
function M.wait_until(cond, limit)
  local deadline = os.time() + (limit or 20)
  while not cond() do
    if os.time() > deadline then return false end
    M.nap()
  end
  return true
end

local Daemon = {}
Daemon.__index = Daemon

-- os.execute gives true (5.2 and later) or 0 (5.1) for success.
local function succeeded(r) return r == true or r == 0 end

local function running(pid) return succeeded(os.execute("kill -0 " .. pid .. " 2>/dev/null")) end

function Daemon:launch()
  local args = { "exec", "setpriv", "--pdeathsig", "KILL", "--", sh_quote(M.TQD), "--socket",
    sh_quote(self.path) }
  if self.schema then  -- false: tqd's built-in sample tables
    args[#args + 1] = "--schema"
    args[#args + 1] = sh_quote(self.schema)
  end
  for _, o in ipairs(self.options) do args[#args + 1] = sh_quote(o) end
  local cmd = "echo $$; " .. table.concat(args, " ") .. " 2>>" .. sh_quote(self.dir .. "/tqd.err")
  self.pipe = assert(io.popen(cmd, "r"))
  self.pid = assert(tonumber(self.pipe:read("*l")), "no pid from the shell")
  local ok = M.wait_until(function()
    if not running(self.pid) then return true end
    if not succeeded(os.execute("test -S " .. sh_quote(self.path))) then return false end
    local c = tq.open(self.path)
    if c then c:close() return true end
    return false
  end)
  assert(ok and running(self.pid), "tqd did not start: " .. self:errors())
  return self
end

-- Starts tqd with the options (a list of strings) on the schema (default:
-- the test schema; false: tqd's sample tables).
function M.start(options, schema)
  local p = io.popen("mktemp -d /tmp/tq-lua.XXXXXX")
  local dir = p:read("*l")
  p:close()
  if schema == nil then schema = M.SCHEMA end
  local d = setmetatable({ dir = dir, path = dir .. "/sock", options = options or {},
    schema = schema }, Daemon)
  return d:launch()
end

function Daemon:errors()
  local f = io.open(self.dir .. "/tqd.err")
  if not f then return "" end
  local s = f:read("*a")
  f:close()
  return s
end

-- Ends tqd with the signal (default TERM) and waits for its end.
function Daemon:stop(signal)
  if not self.pipe then return end
  os.execute("kill -" .. (signal or "TERM") .. " " .. self.pid)
  self.pipe:close()  -- waits for the process
  self.pipe = nil
end

-- Stops tqd and starts it again on the same path with the same options.
function Daemon:restart(options)
  self:stop()
  if options then self.options = options end
  return self:launch()
end

-- Stops tqd and removes its directory.
function Daemon:close()
  self:stop()
  os.execute("rm -rf " .. sh_quote(self.dir))
end

-- Runs tqctl against the daemon: its output and whether it succeeded.
function Daemon:tqctl(...)
  local args = { sh_quote(assert(M.TQCTL, "TQ_TQCTL names the tqctl to run")), "--socket",
    sh_quote(self.path) }
  for _, a in ipairs({ ... }) do args[#args + 1] = sh_quote(a) end
  local p = io.popen(table.concat(args, " ") .. " 2>&1")
  local out = p:read("*a")
  local ok = p:close()
  return out, ok
end

-- The resident set of this process in kB.
function M.rss_kb()
  local f = io.open("/proc/self/status")
  local s = f:read("*a")
  f:close()
  return tonumber(s:match("VmRSS:%s*(%d+)"))
end

-- The number of open descriptors of this process.
function M.fd_count()
  local p = io.popen("ls /proc/" .. M.self_pid() .. "/fd | wc -l")
  local n = tonumber(p:read("*a"))
  p:close()
  return n
end

function M.self_pid()
  local f = io.open("/proc/self/stat")
  local pid = f:read("*a"):match("^(%d+)")
  f:close()
  return pid
end

return M
