"""Checks a compact JWS with jwcrypto, independently of the code under test.

Usage: verify_jws.py TOKEN [PUBLIC_JWK_JSON]
Verifies the ES256 or RS256 signature with the given key, or with the key in the header's "jwk",
and prints {"header": ..., "claims": ...} or {"error": ...} as JSON.
"""
import json
import sys

from jwcrypto import jwk, jwt


def main():
    token = sys.argv[1]
    try:
        t = jwt.JWT()
        t.deserialize(token)
        header = json.loads(t.token.objects["protected"])
        key = jwk.JWK(**json.loads(sys.argv[2])) if len(sys.argv) > 2 else jwk.JWK(**header["jwk"])
        if header.get("alg") not in ("ES256", "RS256"):
            raise ValueError("alg is neither ES256 nor RS256")
        t = jwt.JWT(jwt=token, key=key, algs=[header["alg"]], check_claims=False)
        print(json.dumps({"header": header, "claims": json.loads(t.claims)}))
    except Exception as e:  # noqa: BLE001 - the caller reads the text
        print(json.dumps({"error": "%s: %s" % (type(e).__name__, e)}))


if __name__ == "__main__":
    main()
