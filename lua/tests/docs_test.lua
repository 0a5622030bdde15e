-- The README's Lua snippets (lua/snippets/*.lua) are shown there as they
-- stand, and print what the README says they print against tqd's sample
-- tables; every Lua block of the README and of docs/lua.md is one of them
-- or is run here too.
local tqd = require "support.tqd"

local root = (debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "../../"

local function read(path)
  local f = assert(io.open(root .. path))
  local s = f:read("*a")
  f:close()
  return s
end

-- The fenced blocks of a Markdown file of one language.
local function blocks(path, lang)
  local out, current, opened = {}, nil, nil
  for line in (read(path) .. "\n"):gmatch("([^\n]*)\n") do
    if line:sub(1, 3) == "```" then
      if opened == nil then
        opened, current = line:sub(4):match("^%s*(.-)%s*$"), {}
      else
        if opened == lang then out[#out + 1] = table.concat(current) end
        opened = nil
      end
    elseif opened ~= nil then
      current[#current + 1] = line .. "\n"
    end
  end
  return out
end

local function contains(list, text)
  for _, b in ipairs(list) do if b == text then return true end end
  return false
end

-- Runs a chunk with arg[1] = path, its print output as a string.
local function run(source, name, path)
  local chunk = assert((loadstring or load)(source, "=" .. name))
  local lines = {}
  -- (the chunk runs in the global table, not in busted's environment)
  local saved_print, saved_arg = _G.print, _G.arg
  _G.print = function(...)
    local parts = {}
    for i = 1, select("#", ...) do parts[i] = tostring((select(i, ...))) end
    lines[#lines + 1] = table.concat(parts, "\t") .. "\n"
  end
  _G.arg = { path }
  local ok, err = pcall(chunk)
  _G.print, _G.arg = saved_print, saved_arg
  assert(ok, err)
  return table.concat(lines)
end

describe("the documentation", function()
  local snippets = { "client.lua", "async.lua" }

  it("shows the snippets and what they print", function()
    local shown = blocks("README.md", "lua")
    local texts = blocks("README.md", "text")
    for _, name in ipairs(snippets) do
      local src = read("lua/snippets/" .. name)
      local out = read("lua/snippets/" .. name .. ".out")
      assert.is_true(contains(shown, src), name .. " is not shown in README.md as it stands")
      assert.is_true(contains(texts, out), "the output of " .. name .. " is not in README.md")
      local d = tqd.start({}, false)
      local ok, got = pcall(run, src, name, d.path)
      d:close()
      assert(ok, got)
      assert.are.equal(out, got)
    end
  end)

  it("has no Lua block in the README that is not a checked snippet", function()
    local known = {}
    for _, name in ipairs(snippets) do known[#known + 1] = read("lua/snippets/" .. name) end
    for _, b in ipairs(blocks("README.md", "lua")) do
      assert.is_true(contains(known, b), b:sub(1, 80))
    end
  end)

  it("runs every Lua block of docs/lua.md against the sample tables", function()
    -- Each block is a script of its own: it runs in a fresh interpreter.
    local interp = assert(os.getenv("TQ_LUA_INTERP"), "TQ_LUA_INTERP names the interpreter")
    local list = blocks("docs/lua.md", "lua")
    assert.is_true(#list >= 5)
    for i, b in ipairs(list) do
      if not (os.getenv("TQ_LUA_NO_LUV") and b:find('require "luv"', 1, true)) then
        local d = tqd.start({}, false)
        local file = d.dir .. "/block.lua"
        local f = assert(io.open(file, "w"))
        f:write(b, '\nprint("docs block done")\n')  -- (Lua 5.1 gives no exit status)
        f:close()
        local p = io.popen(("%s %s %s 2>&1"):format(interp, file, d.path))
        local out = p:read("*a")
        local r = p:close()
        d:close()
        assert((r == true or r == 0) and out:find("docs block done\n", 1, true),
          "docs/lua.md block " .. i .. ": " .. out)
      end
    end
  end)
end)
