"""The dashboard's files over a real socket: the page for every page address
no route knows, JSON 404 for API paths, the content types, the two security
headers, no caching headers, CR LF texts."""

import http.client
import json

import pytest

from built_assets import asset_dir

CSP = ("default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; "
       "base-uri 'none'; form-action 'none'; frame-ancestors 'none'")
TYPES = {"index.html": "text/html; charset=utf-8", "app.js": "application/javascript; charset=utf-8",
         "style.css": "text/css; charset=utf-8"}


def crlf(name):
    return (asset_dir() / name).read_bytes().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def request(server, method, path, body=None, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        answer = connection.getresponse()
        return answer.status, answer.headers, answer.read()
    finally:
        connection.close()


@pytest.fixture
def server(module_server):
    return module_server


@pytest.mark.parametrize("method, path, asset", [
    ("GET", "/", "index.html"),
    ("GET", "/x/y/z", "index.html"),
    ("POST", "/no-such", "index.html"),
    ("DELETE", "/a", "index.html"),
    ("GET", "/apix", "index.html"),
    ("GET", "/app.js", "app.js"),
    ("GET", "/style.css", "style.css"),
])
def test_files_and_the_page_for_unknown_page_addresses(server, method, path, asset):
    status, headers, body = request(server, method, path)
    assert status == 200
    assert body == crlf(asset)
    assert b"\n" not in body.replace(b"\r\n", b"")
    assert headers["Content-Type"] == TYPES[asset]
    assert headers["Content-Security-Policy"] == CSP
    assert headers["X-Content-Type-Options"] == "nosniff"
    for name in ("Cache-Control", "ETag", "Last-Modified", "Expires", "Content-Encoding"):
        assert name not in headers, name


@pytest.mark.parametrize("method", ["GET", "POST", "DELETE"])
@pytest.mark.parametrize("path", ["/api", "/api/", "/api/v1/nope", "/api/x/y"])
def test_api_paths_no_route_knows_answer_json_404(server, method, path):
    status, headers, body = request(server, method, path, body=b"{}" if method == "POST" else None,
                                    headers={"Content-Type": "application/json"} if method == "POST" else None)
    assert status == 404
    assert headers["Content-Type"].startswith("application/json")
    assert json.loads(body) == {"error": "not found"}


def test_other_methods_on_the_files_and_head(server):
    status, headers, _ = request(server, "POST", "/")
    assert status == 405
    assert "GET" in headers["Allow"]
    status, headers, body = request(server, "HEAD", "/")
    assert status == 200 and body == b""
    assert headers["Content-Type"] == TYPES["index.html"]
