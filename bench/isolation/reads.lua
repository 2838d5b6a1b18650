-- The reads of session B, in turn: its record, the session list and the
-- ingest status.
local paths = {"/api/v1/sessions/iso-b", "/api/v1/sessions", "/api/v1/ingest/status"}
local counter = 0

function request()
  counter = counter + 1
  return wrk.format("GET", paths[(counter % #paths) + 1])
end
