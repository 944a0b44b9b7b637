-- wrk script: POST /friends/list with pre-signed bodies.
--   wrk -t N ... -s bench/registry_signed.lua URL -- BODIES_FILE N
-- The file holds one JSON body per line. Each body is sent once, so every
-- request is checked in full (a repeated read would be answered again, but
-- the figures are meant for distinct calls); the file must hold more bodies
-- than the run sends. Thread k of N sends lines k, k+N, k+2N, ...

local next_id = 0

function setup(thread)
  thread:set("id", next_id)
  next_id = next_id + 1
end

function init(args)
  local count = tonumber(args[2] or "1")
  bodies = {}
  local line_number = 0
  for line in io.lines(args[1]) do
    if line_number % count == id then
      bodies[#bodies + 1] = line
    end
    line_number = line_number + 1
  end
  position = 0
  headers = { ["Content-Type"] = "application/json" }
end

function request()
  position = position + 1
  local body = bodies[position] or bodies[#bodies]
  return wrk.format("POST", "/friends/list", headers, body)
end
