-- tq.async: the event-loop client under coroutines, over the module's core
-- handle (tq._async_open). This chunk is compiled into the module and runs
-- once, with the module table, when the module is loaded.
--
-- A request made inside a coroutine yields until its answer; one made on
-- the main thread runs the handle's own loop until its answer; one given a
-- callback returns at once and the callback runs from process(). The
-- answers are handed out by process(), which the script's loop calls when
-- fd() is readable (or run() and the luv and cqueues wrappers do it).
local tq = ...

local coroutine, error, pairs, setmetatable, tostring, type = coroutine, error, pairs,
  setmetatable, tostring, type
local io_stderr = io.stderr

-- What the handler resumes a waiting coroutine with first, so that a
-- coroutine resumed by anything else while it waits is told apart.
local ANSWER = setmetatable({}, { __tostring = function() return "tq answer" end })

local Async = {}
Async.__index = Async

local Watch = {}
Watch.__index = Watch

-- Whether the running code may yield: a coroutine, not the main thread.
local function current()
  local co, main = coroutine.running()
  if co == nil or main then return nil end
  if coroutine.isyieldable and not coroutine.isyieldable() then return nil end
  return co
end

local function report(self, what, msg)
  local handler = self.on_error
  if handler then
    local ok = pcall(handler, msg, what)
    if ok then return end
  end
  io_stderr:write("tq: ", what, " failed: ", tostring(msg), "\n")
end

local function resume(self, co, ...)
  -- (one that something else resumed and ended is left alone)
  if coroutine.status(co) ~= "suspended" then return end
  local ok, msg = coroutine.resume(co, ANSWER, ...)
  if not ok then report(self, "coroutine", msg) end
end

-- The handler of the core's records.
local function make_handler(self)
  local waiting, watches = self._waiting, self._watches
  return function(id, final, a, b, c)
    if id == 0 then
      if final == "state" then
        self.state = a
        if self.on_state then
          local ok, msg = pcall(self.on_state, a, b)
          if not ok then report(self, "on_state", msg) end
        end
      elseif self.on_notify then
        local ok, msg = pcall(self.on_notify, a, b, c)
        if not ok then report(self, "on_notify", msg) end
      end
      return
    end
    local w = watches[id]
    if w then
      if final then
        watches[id] = nil
        w.ended = true
        w.err = b
      else
        w._tail = w._tail + 1
        w._queue[w._tail] = { a, b }
      end
      local co, wake = w._co, w._wake
      w._co, w._wake = nil, nil
      if co then
        self._pending = self._pending - 1
        resume(self, co)
      elseif wake then
        self._pending = self._pending - 1
        wake()
      end
      return
    end
    local waiter = waiting[id]
    if waiter == nil then return end
    waiting[id] = nil
    self._pending = self._pending - 1
    if type(waiter) == "thread" then
      resume(self, waiter, a, b)
    else
      local ok, msg = pcall(waiter, a, b)
      if not ok then report(self, "callback", msg) end
    end
  end
end

--- tq.async{path=, timeout=, max_in_flight=, reconnect=, peer_user=,
--- peer_uid=, on_state=, on_notify=, on_error=}: the handle, or nil, err.
function tq.async(opts)
  opts = opts or {}
  if type(opts) == "string" then opts = { path = opts } end
  local core, err = tq._async_open(opts)
  if not core then return nil, err end
  local self = setmetatable({
    _core = core,
    _waiting = {},
    _watches = {},
    _pending = 0,
    on_state = opts.on_state,
    on_notify = opts.on_notify,
    on_error = opts.on_error,
  }, Async)
  self._handler = make_handler(self)
  return self
end

function Async:fd() return self._core:fd() end

function Async:timeout() return self._core:timeout() end

--- Runs the library's turn and the answers it has: the number of answers,
--- or nil, err once the handle is down for good or closed.
function Async:process() return self._core:process(self._handler) end

--- The requests and watch iterators waiting for the daemon.
function Async:pending() return self._pending end

--- One turn of the handle's own loop: waits up to seconds (default: until
--- the descriptor is readable) and processes.
function Async:step(seconds)
  local fd, err = self._core:fd()
  if not fd then return nil, err end
  local t = self._core:timeout()
  if seconds == nil or (t ~= nil and t < seconds) then seconds = t end
  tq._wait_readable(fd, seconds)
  return self:process()
end

--- Runs the handle's own loop until cond() is true, or (without cond) until
--- nothing waits for the daemon. true, or nil, err when the handle goes
--- down.
function Async:run(cond)
  while true do
    if cond then
      if cond() then return true end
    elseif self._pending == 0 then
      return true
    end
    local n, err = self:step(cond and 0.1 or nil)
    if not n then return nil, err end
  end
end

--- Runs fn(...) in a new coroutine at once; its requests yield until their
--- answers. The coroutine.
function Async:spawn(fn, ...)
  local co = coroutine.create(fn)
  local ok, msg = coroutine.resume(co, ...)
  if not ok then report(self, "coroutine", msg) end
  return co
end

-- Waits for the answer of request id: in a coroutine by yielding, on the
-- main thread by running the loop; with cb, returns the id at once.
local function await(self, id, err, cb)
  if not id then
    if cb then
      local ok, msg = pcall(cb, nil, err)
      if not ok then report(self, "callback", msg) end
    end
    return nil, err
  end
  self._pending = self._pending + 1
  if cb then
    self._waiting[id] = cb
    return id
  end
  local co = current()
  if co and self._suspend then
    -- A loop that runs its own coroutines (tq.cqueues) waits its way.
    return self._suspend(function(fn) self._waiting[id] = fn end)
  end
  if co then
    self._waiting[id] = co
    local tag, value, e = coroutine.yield()
    if tag ~= ANSWER then
      error("tq: a coroutine waiting for the daemon was resumed by something else", 2)
    end
    return value, e
  end
  local done, value, e = false, nil, nil
  self._waiting[id] = function(v, x) done, value, e = true, v, x end
  while not done do
    local n, down = self:step()
    if not n and not done then
      self:process()
      if not done then return nil, down end
    end
  end
  return value, e
end

--- a:get(table, row, field[, cb]): the value, or nil, err.
function Async:get(t, r, f, cb)
  local id, err = self._core:get(t, r, f)
  return await(self, id, err, cb)
end

--- a:info(table, row, field or number[, cb]): the field's information.
function Async:info(t, r, f, cb)
  local id, err = self._core:info(t, r, f)
  return await(self, id, err, cb)
end

--- a:set(table, row, field, value[, cb]): true, or nil, err. The field's
--- type is asked for (once per table and field) before the first set.
function Async:set(t, r, f, v, cb)
  local id, err = self._core:set(t, r, f, v)
  if id == false then
    if cb then
      return self:info(t, r, f, function(info, e)
        if not info then return cb(nil, e) end
        local id2, err2 = self._core:set(t, r, f, v)
        if id2 == false then
          id2, err2 = nil, { kind = "type", message = "tq: the field's type is not known" }
        end
        await(self, id2, err2, cb)
      end)
    end
    local info, e = self:info(t, r, f)
    if not info then return nil, e end
    id, err = self._core:set(t, r, f, v)
    if id == false then return nil, e end
  end
  return await(self, id, err, cb)
end

function Async:lock(t, cb)
  local id, err = self._core:lock(t)
  return await(self, id, err, cb)
end

function Async:unlock(t, cb)
  local id, err = self._core:unlock(t)
  return await(self, id, err, cb)
end

--- a:subscribe(table[, on]): notifications of the table go to on_notify.
function Async:subscribe(t, on, cb)
  if on == nil then on = true end
  local id, err = self._core:subscribe(t, on)
  return await(self, id, err, cb)
end

function Async:cancel(id) return self._core:cancel(id) end

--- a:watch(table, row, field): an iterator over the field's values (the
--- current one first, then one after every change, across reconnects) and
--- the watch object w.
--- for value, err in a:watch(t, r, f) do ... end: value is the field's
--- value; false with err for a read that failed while the watch goes on;
--- the loop ends when the watch does (w:close(), a:close(), the connection
--- lost without reconnect), with the reason in w.err. nil, err when the
--- watch cannot be made. Lua 5.1 (not LuaJIT) cannot yield inside the
--- iterator of a for loop: there a coroutine calls w:next() in a loop.
function Async:watch(t, r, f)
  local id, err = self._core:watch(t, r, f)
  if not id then return nil, err end
  local w = setmetatable({ id = id, _a = self, _queue = {}, _head = 1, _tail = 0, ended = false }, Watch)
  self._watches[id] = w
  return function() return w:next() end, w
end

--- The next delivery of the watch: value, err; nil once it ended.
function Watch:next()
  local a = self._a
  while true do
    local q = self._queue
    local item = q[self._head]
    if item then
      q[self._head] = nil
      self._head = self._head + 1
      if item[2] then return false, item[2] end
      return item[1]
    end
    if self.ended then return nil, self.err end
    local co = current()
    if co and a._suspend then
      a._pending = a._pending + 1
      a._suspend(function(fn) self._wake = fn end)
    elseif co then
      self._co = co
      a._pending = a._pending + 1
      local tag = coroutine.yield()
      if tag ~= ANSWER then
        self._co = nil
        a._pending = a._pending - 1
        error("tq: a coroutine waiting for a watch was resumed by something else", 2)
      end
    else
      local n, err = a:step()
      if not n and self._queue[self._head] == nil then
        a:process()
        if self._queue[self._head] == nil then
          self.ended = true
          self.err = self.err or err
        end
      end
    end
  end
end

--- Ends the watch; the iterator then returns what was delivered before,
--- then nil.
function Watch:close()
  if self.ended then return true end
  return self._a._core:unwatch(self.id)
end

Watch.__close = Watch.close

--- Closes the handle: every waiting request gets nil, err "shutdown", every
--- watch ends.
function Async:close()
  local core = self._core
  if core:closed() then return true end
  core:close()
  core:process(self._handler)
  return true
end

Async.__close = Async.close

function Async:closed() return self._core:closed() end

-- For the wrappers of other loops (tq.luv, tq.cqueues).
tq._ANSWER = ANSWER
tq._Async = Async
