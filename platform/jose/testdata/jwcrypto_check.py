"""Checks our JOSE output with python3-jwcrypto, and signs tokens for us to verify.

Reads a JSON object on standard input:
  {"keys": [{"public": <jwk>, "private": <jwk>, "thumbprint": str,
             "compact": str, "flattened": str, "payload": str}, ...]}
Writes a JSON object on standard output:
  {"errors": [str...], "signed": [{"public": <jwk>, "alg": str, "compact": str,
                                   "payload": str}, ...]}
"""
import json
import sys

from jwcrypto import jwk, jws

req = json.load(sys.stdin)
errors = []
for i, k in enumerate(req["keys"]):
    pub = jwk.JWK(**k["public"])
    priv = jwk.JWK(**k["private"])
    if pub.thumbprint() != k["thumbprint"]:
        errors.append("key %d: thumbprint %s, jwcrypto %s" % (i, k["thumbprint"], pub.thumbprint()))
    if priv.export_public(as_dict=True) != {m: v for m, v in k["public"].items()}:
        errors.append("key %d: public half differs" % i)
    for form in ("compact", "flattened"):
        tok = jws.JWS()
        try:
            tok.deserialize(k[form], key=pub)
            if tok.payload.decode() != k["payload"]:
                errors.append("key %d %s: payload differs" % (i, form))
        except Exception as e:  # noqa: BLE001
            errors.append("key %d %s: %s" % (i, form, e))

signed = []
for kty, alg, params in (("EC", "ES256", {"crv": "P-256"}), ("RSA", "RS256", {"size": 2048})):
    key = jwk.JWK.generate(kty=kty, **params)
    payload = '{"from":"jwcrypto","alg":"%s"}' % alg
    tok = jws.JWS(payload.encode())
    tok.add_signature(key, alg=alg, protected=json.dumps({"alg": alg, "typ": "JWT"}))
    signed.append({"public": key.export_public(as_dict=True), "private": key.export_private(as_dict=True),
                   "alg": alg, "compact": tok.serialize(compact=True), "payload": payload,
                   "thumbprint": key.thumbprint()})
json.dump({"errors": errors, "signed": signed}, sys.stdout)
