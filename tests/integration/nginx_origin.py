"""nginx as a real origin: a configuration of its own under the test's
folder (logs, pid and temporary files there), started in the foreground
and stopped when the test ends."""

import contextlib
import os
import subprocess

import pytest

from conftest import port_open, read_text, wait_for

NGINX = "/usr/sbin/nginx"


@contextlib.contextmanager
def running_nginx(workdir, port, server, http_extra="", address="127.0.0.1", connections=64):
    """Runs nginx with one `server` block (its directives, its `listen` on
    `address`:`port` among them) and `http_extra` in its http block, taking
    up to `connections` connections at once; yields
    the access log's path once it listens. The worker runs as an
    unprivileged user, so the folder is opened to it."""
    if not os.path.exists(NGINX):
        pytest.skip("nginx is not installed (scripts/install-test-deps.sh)")
    os.chmod(workdir, 0o755)
    conf = os.path.join(workdir, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""
daemon off;
worker_processes 1;
error_log %(d)s/nginx-error.log;
pid %(d)s/nginx.pid;
events { worker_connections %(connections)d; }
http {
%(extra)s
    access_log %(d)s/nginx-access.log%(log_format)s;
    client_body_temp_path %(d)s/body;
    proxy_temp_path %(d)s/proxy;
    fastcgi_temp_path %(d)s/fastcgi;
    uwsgi_temp_path %(d)s/uwsgi;
    scgi_temp_path %(d)s/scgi;
    server {
%(server)s
    }
}
""" % {"d": workdir, "extra": http_extra, "server": server,
       "connections": connections,
       "log_format": " access" if "log_format access " in http_extra else ""})
    # What nginx says before its error log is open (a refused directive).
    startup = os.path.join(workdir, "nginx-startup.log")
    with open(startup, "wb") as output:
        process = subprocess.Popen([NGINX, "-c", conf, "-p", workdir],
                                   stdout=output, stderr=subprocess.STDOUT)
    try:
        assert wait_for(lambda: port_open(port, address) or process.poll() is not None, 30) \
            and process.poll() is None, \
            read_text(startup) + read_text(os.path.join(workdir, "nginx-error.log"))
        yield os.path.join(workdir, "nginx-access.log")
    finally:
        process.terminate()
        process.wait(timeout=10)
