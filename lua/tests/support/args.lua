-- unpack of every Lua version, as a global of the specs.
unpack_args = table.unpack or unpack  -- luacheck: ignore
