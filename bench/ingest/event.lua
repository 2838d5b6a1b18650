-- Single hook events: the realistic session stream in order for each of 1,000 session ids
-- (INGEST_SESSIONS overrides; 1 makes one hot session), spread over wrk's threads (each
-- thread owns its own ids while there are enough of them). The ids are INGEST_PREFIX
-- (default "e-") and a number.
local templates = {}
local counter = 0
local ids = tonumber(os.getenv("INGEST_SESSIONS") or "1000")

function setup(thread)
  thread:set("offset", (setup_count or 0))
  setup_count = (setup_count or 0) + 1
end

function init(args)
  for line in io.lines(os.getenv("INGEST_TEMPLATES")) do templates[#templates + 1] = line end
  threads = tonumber(os.getenv("WRK_THREADS") or "4")
  prefix = os.getenv("INGEST_PREFIX") or "e-"
end

function request()
  local per_thread = math.max(1, math.floor(ids / threads))
  local slot = counter % per_thread
  local step = math.floor(counter / per_thread) % #templates
  counter = counter + 1
  local sid = prefix .. tostring((offset * per_thread + slot) % ids)
  local body = templates[step + 1]:gsub("@SID@", sid)
  return wrk.format("POST", "/api/v1/ingest/event", {["Content-Type"] = "application/json"}, body)
end
