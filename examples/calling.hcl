# Calling mode: applications on this machine send plain HTTP to 127.0.0.1:<port>, and
# Envoy forwards each request to the remote API over TLS while QX adds the credentials
# named here. The applications never hold the secrets.
#
#   curl -s http://127.0.0.1:9101/user        # GitHub, with your token added
#
# Replace the secret values with your own (or import them from a file that is not in
# version control: secrets are stored encrypted when QX runs with a passphrase).

secret "github-token" {
  name  = "GitHub personal access token"
  value = "replace-with-your-token"
}

secret "maps-key" {
  name  = "Maps API key"
  value = "replace-with-your-key"
}

# A bare host name: TLS to port 443, HTTP/2.
calling "github" {
  name   = "GitHub"
  target = "api.github.com"
  port   = 9101
  # "Authorization" is sent as "Bearer <secret>".
  apply_header "Authorization" {
    secret = "github-token"
  }
  operation "user" {
    name        = "Me"
    method      = "GET"
    path        = "/user"
    description = "The user the token belongs to"
  }
}

# A query parameter from a secret, over HTTP/1.1.
calling "maps" {
  name     = "Maps"
  target   = "maps.googleapis.com"
  port     = 9102
  protocol = "http1"
  apply_query "key" {
    secret = "maps-key"
  }
}

# A service on this machine or the local network: "host:port" is plain HTTP (no TLS).
# Here it is the demo's serving API (examples/demo.hcl), which echoes what it receives:
#   curl -s http://127.0.0.1:9103/headers     # shows the X-Api-Key that QX added
calling "local" {
  name   = "Local service"
  target = "127.0.0.1:9080"
  port   = 9103
  apply_header "X-Api-Key" {
    secret = "maps-key"
  }
}
