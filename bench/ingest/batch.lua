-- Batches of 50 elements: the realistic session stream in order for one session id per batch,
-- 1,000 ids spread over wrk's threads.
local templates = {}
local counter = 0
local ids = 1000
local per_batch = 50

function setup(thread)
  thread:set("offset", (setup_count or 0))
  setup_count = (setup_count or 0) + 1
end

function init(args)
  for line in io.lines(os.getenv("INGEST_TEMPLATES")) do templates[#templates + 1] = line end
  threads = tonumber(os.getenv("WRK_THREADS") or "4")
end

function request()
  local per_thread = math.floor(ids / threads)
  local sid = "b-" .. tostring(offset * per_thread + counter % per_thread)
  local first = math.floor(counter / per_thread) * per_batch
  counter = counter + 1
  local parts = {}
  for i = 0, per_batch - 1 do
    parts[#parts + 1] = (templates[(first + i) % #templates + 1]:gsub("@SID@", sid))
  end
  local body = '{"agentClass":"claude-code","events":[' .. table.concat(parts, ",") .. "]}"
  return wrk.format("POST", "/api/v1/ingest/batch", {["Content-Type"] = "application/json"}, body)
end
