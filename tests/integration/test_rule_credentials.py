"""Credentials that no rule verifies, through the real daemon: Basic with
PAM or a directory, NTLM through a relay, whatever bypass bits or commands
the rules give, never get more than sending none."""
import base64
import os
import re

import pytest

from conftest import ACCESS_ALL, config_text, wait_for
from test_ldap import encrypted_password, ldap_config
from test_ldap import slapd  # noqa: F401 (fixture)
from test_mime_filter import echo
from test_ntlm_relay import curl_ntlm, ntlm_service
from test_ntlm_relay import service_factory  # noqa: F401 (fixture)
from test_proxy_auth import pam_service  # noqa: F401 (fixture)
from test_redirect import redirect_rule
from test_request_road import origin_factory  # noqa: F401 (fixture)
from test_rule_spellings import send
from test_url_filter import rule as url_rule


# ---------------------------------------------------------------------------
# Credentials: whatever a client sends, a name and password that no rule
# verifies never earn more than sending none.

def access_rule(kind, addresses="127.0.0.1", authenticate="false", user="", rights=ACCESS_ALL,
                bypass="", ldap_names=""):
    return ("<%(kind)s><enabled>true</enabled><comment>%(kind)s</comment><log>false</log>"
            "<ldap-names>%(ldap_names)s</ldap-names><interfaces></interfaces>"
            "<addresses>%(addresses)s"
            "</addresses><authenticate>%(authenticate)s</authenticate><user>%(user)s</user>"
            "<password></password><access>%(rights)s</access><bypass>%(bypass)s</bypass>"
            "<interface-user></interface-user><interface-password></interface-password>"
            "<profiles></profiles></%(kind)s>" % locals())


PAM_USERS = access_rule("allow", authenticate="true")
ALICE = access_rule("allow", authenticate="true", user="^alice$")
DENY_ADDRESS = access_rule("deny")

# Clients without credentials get a rule of plain rights; alice, once PAM
# has her password, one that passes the URL filter, by its own bypass bits
# or by the "bypass" URL command it allows.
ANONYMOUS = access_rule("allow", rights="proxy")
ALICE_BYPASSES = access_rule("allow", authenticate="true", user="^alice$", bypass="url-filter")
ALICE_COMMANDS = access_rule("allow", authenticate="true", user="^alice$")

# order, rules -> status for no credentials, a wrong password, an unknown
# user, the right password ("refused": 403 or 407, never the page); and the
# host and path asked for when not the plain page (the URL filter refuses
# /admin).
ACCESS_CASES = {
    "deny first, the address denied": (
        "false", DENY_ADDRESS, ["403", "refused", "refused", "refused"]),
    "deny first, a named user denied": (
        "false", access_rule("deny", user="alice"), ["403", "refused", "refused", "refused"]),
    "deny first, everyone denied but alice": (
        "false", DENY_ADDRESS + ALICE, ["407", "407", "407", "200"]),
    # A deny rule that asks for a login and names someone else: a name it
    # does not take reaches the built-in rule, which verifies nothing, so
    # the rule a client without credentials is challenged by verifies it.
    "deny first, bob denied after his login, alice allowed": (
        "false", access_rule("deny", authenticate="true", user="^bob$") + ALICE,
        ["407", "407", "407", "200"]),
    "allow first, users that log in": (
        "true", PAM_USERS, ["407", "407", "407", "200"]),
    "allow first, users that log in, the address denied": (
        "true", PAM_USERS + DENY_ADDRESS, ["403", "refused", "refused", "refused"]),
    "allow first, alice's bypass bits": (
        "true", ANONYMOUS + ALICE_BYPASSES, ["403", "407", "403", "200"], "127.0.0.1", "/admin"),
    "allow first, alice's bypass command": (
        "true", ANONYMOUS + ALICE_COMMANDS, ["403", "407", "403", "200"],
        "xx--bypass[f].127.0.0.1", "/admin"),
    "deny first, alice's bypass bits": (
        "false", DENY_ADDRESS + ANONYMOUS + ALICE_BYPASSES, ["403", "407", "403", "200"],
        "127.0.0.1", "/admin"),
}
CREDENTIALS = [None, "alice:wrong", "nobody:x", "alice:Secret1"]


def access_config(workdir, allow_first, rules):
    text = config_text(extra_sections="<url-filtering><enabled>true</enabled>"
                                      "<order>allow-by-default</order><template></template>"
                                      + url_rule("deny", "admin pages", path="^/admin")
                                      + "</url-filtering><redirect><enabled>true</enabled>"
                                      + redirect_rule(r"^http://127\.0\.0\.1/moved",
                                                      "http://127.0.0.1:1/elsewhere")
                                      + "</redirect>")
    text = re.sub(r"<access>.*</access>",
                  "<access><allow-first>%s</allow-first><ntlm>false</ntlm>"
                  "<trusted-proxies></trusted-proxies>%s</access>" % (allow_first, rules),
                  text, flags=re.S)
    path = os.path.join(workdir, "access.xml")
    with open(path, "w") as f:
        f.write(text)
    return path


def basic(credentials):
    return b"Proxy-Authorization: Basic %s\r\n" % base64.b64encode(credentials.encode())


@pytest.mark.parametrize("case", list(ACCESS_CASES))
def test_credentials_never_earn_more_than_none(daemon_factory, workdir, origin_factory,  # noqa: F811
                                               pam_service, case):  # noqa: F811
    allow_first, rules, statuses, host, path = (ACCESS_CASES[case] + ("127.0.0.1", "/page"))[:5]
    proxy = daemon_factory(config=access_config(workdir, allow_first, rules),
                           extra_args=["-x", pam_service]).start()
    proxy.wait_listening()
    origin = origin_factory(echo)
    for credentials, expected in zip(CREDENTIALS, statuses):
        where = "%s, %s" % (case, credentials or "no credentials")
        asked = len(origin.requests)
        request = b"GET http://%s:%d%s HTTP/1.1\r\nHost: 127.0.0.1\r\n%sConnection: close" \
                  b"\r\n\r\n" % (host.encode(), origin.port, path.encode(),
                                   basic(credentials) if credentials else b"")
        status, body = send(proxy, request)
        code = status.split()[1]
        if expected == "200":
            assert code == "200" and body.startswith(b"echo GET " + path.encode()), \
                (where, status)
            continue
        assert code in (("403", "407") if expected == "refused" else (expected,)), \
            (where, status, body[:200])
        assert b"echo GET" not in body and len(origin.requests) == asked, where
        if path != "/page":
            continue
        # Where the rules refuse a client without credentials, nothing is
        # answered to unverified ones either: no redirect, no interface page.
        for target in (b"http://127.0.0.1:%d/moved" % origin.port,
                       b"http://kestrivan/template/logo"):
            status, body = send(proxy, b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s"
                                       b"Connection: close\r\n\r\n"
                                % (target, basic(credentials) if credentials else b""))
            assert status.split()[1] in ("403", "407"), (where, target, status, body[:100])
    if statuses[-1] == "200":
        # Only PAM's word admits the name (past the deny rule, where there is one).
        assert "PAM: authentication succeeded for alice" in proxy.log()


# The same with names and groups from a directory (slapd): the DN cache
# gives a name its groups before any password is checked, and the bind with
# the password decides.
LDAP_STAFF = access_rule("allow", authenticate="true", ldap_names="staff")
LDAP_CASES = {
    "deny first, the address denied": (
        "false", DENY_ADDRESS, ["403", "refused", "refused", "refused"]),
    "deny first, everyone denied but staff": (
        "false", DENY_ADDRESS + LDAP_STAFF, ["407", "407", "407", "200"]),
    "deny first, bert denied after his login, staff allowed": (
        "false", access_rule("deny", authenticate="true", user="^bert$") + LDAP_STAFF,
        ["407", "407", "407", "200"]),
    "allow first, staff log in, the address denied": (
        "true", LDAP_STAFF + DENY_ADDRESS, ["403", "refused", "refused", "refused"]),
}
LDAP_CREDENTIALS = [None, "anna:wrong", "nobody:x", "anna:annapw"]


@pytest.mark.skipif(not os.path.exists("/etc/machine-id"), reason="no machine identity")
@pytest.mark.parametrize("case", list(LDAP_CASES))
def test_directory_logins_never_earn_more_than_none(daemon_factory, workdir,
                                                    origin_factory,  # noqa: F811
                                                    slapd, case):  # noqa: F811
    allow_first, rules, statuses = LDAP_CASES[case]
    with open(ldap_config(workdir, slapd, encrypted_password("secret"))) as f:
        directory = re.search(r"<ldap>.*</ldap>", f.read(), flags=re.S).group(0)
    path = access_config(workdir, allow_first, rules)
    with open(path) as f:
        text = f.read().replace("</kestrivan>", directory + "</kestrivan>")
    with open(path, "w") as f:
        f.write(text)
    proxy = daemon_factory(config=path).start()
    proxy.wait_listening()
    assert wait_for(lambda: "ldap: cache: entries returned [3]" in proxy.log()), proxy.log()
    origin = origin_factory(echo)
    for credentials, expected in zip(LDAP_CREDENTIALS, statuses):
        where = "%s, %s" % (case, credentials or "no credentials")
        asked = len(origin.requests)
        request = b"GET http://127.0.0.1:%d/page HTTP/1.1\r\nHost: 127.0.0.1\r\n%s" \
                  b"Connection: close\r\n\r\n" % (origin.port,
                                                   basic(credentials) if credentials else b"")
        status, body = send(proxy, request)
        code = status.split()[1]
        if expected == "200":
            assert code == "200" and body.startswith(b"echo GET /page"), (where, status)
            continue
        assert code in (("403", "407") if expected == "refused" else (expected,)), \
            (where, status, body[:200])
        assert b"echo GET" not in body and len(origin.requests) == asked, where
    if statuses[-1] == "200":
        assert "LDAP: authentication succeeded for anna" in proxy.log()


# The same through the NTLM relay (a stand-in service that accepts alice and
# refuses mallory): a login the relay refused is no login, and one it
# verified gets only what the rules give that name.
NTLM_CASES = {
    "deny first, the address denied": ("false", DENY_ADDRESS, {}),
    "deny first, everyone denied but alice": ("false", DENY_ADDRESS + ALICE, {"alice"}),
    "allow first, users that log in, the address denied": (
        "true", PAM_USERS + DENY_ADDRESS, {}),
}


@pytest.mark.parametrize("case", list(NTLM_CASES))
def test_relayed_logins_never_earn_more_than_the_rules_give(daemon_factory, workdir,
                                                             origin_factory,  # noqa: F811
                                                             service_factory, case):  # noqa: F811
    allow_first, rules, admitted = NTLM_CASES[case]
    path = access_config(workdir, allow_first, rules)
    with open(path) as f:
        text = f.read().replace("<ntlm>false</ntlm>", "<ntlm>true</ntlm>")
    with open(path, "w") as f:
        f.write(text)
    proxy = daemon_factory(config=path).start()
    proxy.wait_listening()
    service_factory(ntlm_service(accepted_users=("alice",)))
    origin = origin_factory(echo)
    for user in ("alice", "mallory"):
        asked = len(origin.requests)
        result = curl_ntlm(proxy, "http://127.0.0.1:%d/page" % origin.port, user + ":secret")
        if user in admitted:
            assert result.stdout.startswith(b"echo GET /page"), (case, user, result.stderr)
            continue
        assert b"echo GET" not in result.stdout, (case, user, result.stdout[:200])
        assert len(origin.requests) == asked, (case, user)
        # Nor a redirect or an interface page for a name the rules refuse.
        for url in ("http://127.0.0.1:%d/moved" % origin.port, "http://kestrivan/template/logo"):
            trace = curl_ntlm(proxy, url, user + ":secret").stderr.decode("latin-1")
            answers = [line for line in trace.splitlines() if line.startswith("< HTTP/")]
            assert answers and answers[-1].split()[2] in ("403", "407"), (case, user, url, answers)
