#!/usr/bin/python3
"""Writes signed LTI launch requests made by an independent OAuth 1.0a signer
(Debian's python3-oauthlib, signature in the body, HMAC-SHA1) to
launch_fixtures.json beside this script. The C++ tests verify them.

    /usr/bin/python3 tests/support/oauthsign/sign_launch.py

The output is deterministic: nonces and timestamps are fixed below.
"""
import json
import os

from oauthlib.oauth1 import SIGNATURE_HMAC_SHA1, SIGNATURE_TYPE_BODY, Client
from oauthlib.oauth1.rfc5849 import signature
from urllib.parse import parse_qsl, urlsplit

FORM = "application/x-www-form-urlencoded"
KEY = "modulon-consumer"
SECRET = "lti-shared-secret-7f3a"
TS = 1700000000

LAUNCH = [
    ("lti_message_type", "basic-lti-launch-request"),
    ("lti_version", "LTI-1p0"),
    ("resource_link_id", "b1946ac92492d2347c6235b4d2611184"),
    ("user_id", "535fa30d7e25dd8a49f1536779734ec8286108d1"),
    ("roles", "Instructor,urn:lti:role:ims/lis/TeachingAssistant"),
    ("context_label", "DA2005"),
    ("context_title", "Programmeringsteknik"),
    ("custom_canvas_api_domain", "canvas.example.edu"),
    ("custom_canvas_course_id", "4711"),
    ("custom_canvas_user_id", "1234"),
    ("launch_presentation_return_url", "https://canvas.example.edu/courses/4711/external_content/success"),
]


def launch(*changes):
    """The launch parameters with some values replaced or added."""
    params = dict(LAUNCH)
    params.update(changes)
    return list(params.items())


def sign(name, params, *, host="modulon.example.org", path="/lti/launch", query="",
         proto="", appengine="", secret=SECRET, nonce=None, timestamp=str(TS),
         signer_uri=None, after=None, note=""):
    """Signs params (a list of pairs) as a form body. The signed URL is built the
    way the receiving service sees it unless signer_uri says otherwise; after, if
    given, changes the signed body (for what a signer cannot produce)."""
    scheme = proto or "https"
    uri = signer_uri or "%s://%s%s%s" % (scheme, appengine or host, path, "?" + query if query else "")
    client = Client(KEY, client_secret=secret, signature_type=SIGNATURE_TYPE_BODY,
                    signature_method=SIGNATURE_HMAC_SHA1,
                    nonce=nonce if nonce is not None else "nonce-" + name, timestamp=timestamp)
    _, _, body = client.sign(uri, http_method="POST", body=params, headers={"Content-Type": FORM})

    # The signer's own base string, checked against its own signature.
    pairs = parse_qsl(body, keep_blank_values=True)
    sig = dict(pairs)["oauth_signature"]
    collected = signature.collect_parameters(uri_query=urlsplit(uri).query, body=pairs,
                                             exclude_oauth_signature=True)
    base = signature.signature_base_string(
        "POST", signature.base_string_uri(uri), signature.normalize_parameters(collected))
    assert signature.sign_hmac_sha1(base, secret, "") == sig, name

    if after:
        body = after(body)
    headers = [["Host", host], ["Content-Type", FORM]]
    if proto:
        headers.append(["X-Forwarded-Proto", proto])
    if appengine:
        headers.append(["X-Appengine-Default-Version-Hostname", appengine])
    return {
        "name": name,
        "note": note,
        "method": "POST",
        "path": path,
        "query": query,
        "headers": headers,
        "body": body,
        "consumer_key": KEY,
        "consumer_secret": secret,
        "timestamp": TS,
        "signer_base_string": base,
    }


def main():
    fixtures = [
        sign("basic", LAUNCH, note="a Canvas launch as Canvas sends it"),
        sign("query_and_body", LAUNCH, query="tool=planner&empty=&sp=a%20b",
             note="query parameters are signed with the body's"),
        sign("text_encoding",
             launch(("context_title", "Kurs ö\tår 1 + 2 = 3 & mer ~*'()!"),
                    ("custom_note", "line\nfeed;semi/colon?:@#[]"),
                    ("custom_Upper", "Z"), ("custom_lower", "z"), ("custom_0digit", "0")),
             note="non-ASCII, tab, line feed, blanks and reserved characters; names in byte order"),
        sign("blanks_as_percent20", launch(("context_title", "Kurs med blanksteg")),
             after=lambda b: b.replace("+", "%20"), note="the body written with %20 instead of +"),
        sign("secret_needs_encoding", LAUNCH, secret="s3cr&t ö/=",
             note="the consumer secret is percent-encoded into the key"),
        sign("forwarded_http", LAUNCH, proto="http",
             note="signed as http: the front proxy says so in X-Forwarded-Proto"),
        sign("host_with_port", LAUNCH, host="modulon.example.org:8443",
             note="a port in Host is part of the signed URL"),
        sign("appengine_host", LAUNCH, host="10.1.2.3:8080", appengine="modulon.appspot.com",
             note="the public host from X-Appengine-Default-Version-Hostname wins over Host"),
        sign("plus_timestamp", LAUNCH, timestamp="+%d" % TS, note="a leading plus sign is an integer"),
        sign("repeated_name_second_unsigned", launch(("custom_x", "first")),
             after=lambda b: b + "&custom_x=second",
             note="a second value of a name, added after signing, is not signed"),
        sign("repeated_name_both_signed", launch(("custom_x", "body")), query="custom_x=query",
             note="the signer signs both values of custom_x; only the first one counts here"),
        sign("default_port_in_host", LAUNCH, host="modulon.example.org:443",
             signer_uri="https://modulon.example.org/lti/launch",
             note="the signer drops :443 but the request's Host carries it"),
        sign("decimal_timestamp", LAUNCH, timestamp="%d.0" % TS, note="not an integer"),
        sign("exponent_timestamp", LAUNCH, timestamp="1.7e9", note="not an integer"),
        sign("blank_timestamp", LAUNCH, timestamp=" %d" % TS, note="a leading blank is not an integer"),
        sign("empty_nonce", LAUNCH, nonce="", note="an empty nonce is a missing nonce"),
    ]
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "launch_fixtures.json")
    with open(out, "w", encoding="utf-8") as f:
        json.dump(fixtures, f, indent=1, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main()
