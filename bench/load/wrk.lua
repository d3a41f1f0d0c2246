-- wrk script of bench/load: one kind of request per wrk process.
--   WRK_KIND=get  GET of the path on the command line
--   WRK_KIND=put  PUT of a new random asset of WRK_MIN_BYTES to WRK_MAX_BYTES
--                 bytes to /api/v1/assets/<its sha256>.<ext> on every request,
--                 the extension taken in turn from a few image and font kinds
-- WRK_AUTH is the Authorization header. done() prints one line
-- "WRK {json}": counts, errors by kind, statuses and latency percentiles.
-- The bodies are drawn and hashed through libcrypto, which wrk links
-- already; LuaJIT's FFI reaches it without a C module.
local ffi = require("ffi")
ffi.cdef [[
unsigned char *SHA256(const unsigned char *d, size_t n, unsigned char *md);
int RAND_bytes(unsigned char *buf, int num);
]]

local kind = os.getenv("WRK_KIND") or "get"
local min_bytes = tonumber(os.getenv("WRK_MIN_BYTES") or "4096")
local max_bytes = tonumber(os.getenv("WRK_MAX_BYTES") or "65536")
local auth = os.getenv("WRK_AUTH")
if auth and auth ~= "" then wrk.headers["Authorization"] = auth end

local extensions = {"png", "jpg", "webp", "woff2", "pdf"}
local threads = {}
function setup(thread)
  table.insert(threads, thread)
end

local buffer, digest
local sent = 0
function init(args)
  statuses = {}  -- global: done() reads it through thread:get
  sent_bytes = 0
  if kind == "put" then
    buffer = ffi.new("unsigned char[?]", max_bytes)
    digest = ffi.new("unsigned char[32]")
    local seed = ffi.new("uint32_t[1]")
    assert(ffi.C.RAND_bytes(ffi.cast("unsigned char *", seed), 4) == 1, "RAND_bytes failed")
    math.randomseed(seed[0])  -- each thread draws its own sizes
  end
end

local function hex(bytes, n)
  local out = {}
  for i = 0, n - 1 do out[#out + 1] = string.format("%02x", bytes[i]) end
  return table.concat(out)
end

function request()
  if kind ~= "put" then return wrk.format("GET") end
  local size = math.random(min_bytes, max_bytes)
  assert(ffi.C.RAND_bytes(buffer, size) == 1, "RAND_bytes failed")
  ffi.C.SHA256(buffer, size, digest)
  sent_bytes = sent_bytes + size
  sent = sent + 1
  local name = hex(digest, 32) .. "." .. extensions[sent % #extensions + 1]
  -- Headers given to wrk.format replace wrk.headers, so they name every one.
  return wrk.format("PUT", "/api/v1/assets/" .. name,
    {["Authorization"] = auth, ["Content-Type"] = "application/octet-stream"}, ffi.string(buffer, size))
end

function response(status, headers, body)
  statuses[status] = (statuses[status] or 0) + 1
end

function done(summary, latency, requests)
  local counts, bytes = {}, 0
  for _, thread in ipairs(threads) do
    for status, n in pairs(thread:get("statuses")) do counts[status] = (counts[status] or 0) + n end
    bytes = bytes + thread:get("sent_bytes")
  end
  local parts = {}
  for status, n in pairs(counts) do parts[#parts + 1] = string.format('"%d":%d', status, n) end
  local e = summary.errors
  io.write(string.format('WRK {"requests":%d,"duration_us":%d,"connect":%d,"read":%d,"write":%d,' ..
    '"timeout":%d,"status_errors":%d,"statuses":{%s},"sent_bytes":%d,' ..
    '"p50_us":%d,"p90_us":%d,"p99_us":%d,"max_us":%d}\n',
    summary.requests, summary.duration, e.connect, e.read, e.write, e.timeout, e.status,
    table.concat(parts, ","), bytes, latency:percentile(50), latency:percentile(90),
    latency:percentile(99), latency.max))
end
