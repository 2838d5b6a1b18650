"""Whether this build has a route yet: tests that need another group's route
skip until it is on main. The probe never changes the server: a POST or PUT
goes with a body that is not JSON, which an existing route refuses (415)
before its handler runs; a missing one answers the JSON 404 of unknown API
paths."""

import urllib.error
import urllib.request


def route_present(base, method, path):
    data = b"x" if method in ("POST", "PUT") else None
    request = urllib.request.Request(base + path, data=data, method=method,
                                     headers={"Content-Type": "text/plain"} if data else {})
    try:
        with urllib.request.urlopen(request, timeout=30):
            return True
    except urllib.error.HTTPError as error:
        return error.code != 404
