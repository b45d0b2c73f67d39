# Every block and attribute kind, written loosely: comments, odd spacing, heredocs.
name = "fixture"
http_port = 8080
https_port  = "8443"   // a number as text converts
ssh_port = 2222
host_name = "qx.example.com"
host_key = <<-KEY
    -----BEGIN OPENSSH PRIVATE KEY-----
    b3BlbnNzaC1rZXktdjEAAAAA
    -----END OPENSSH PRIVATE KEY-----
    KEY
telemetry_host = "telemetry.example.com"

user "alice" {
  name = "Alice"
  public_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOPffLNmAp0e+cWblSUBZ1nigWUDWIoKi9cY3xDMBA7s alice@example"
}
user "bob" { public_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIH5xzMu6vzpwyO5Mr5FxuYliuLB4OaldxXU1UgyhEFh8 bob" }

certificate "www.example.com" {
  name = "www"
  domain = "example.com"
  authority = "letsencrypt"
  private_key = "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\n-----END EC PRIVATE KEY-----\n"
  contents = <<END
-----BEGIN CERTIFICATE-----
MIIB
-----END CERTIFICATE-----
END
}

acme_provider "le" {
  name  = "Let's Encrypt"
  email = "ops@example.com"
}

secret "token" {
  name  = "API token"
  value = "s3cr\"et\t\\"
}

/* Calling APIs */
calling "vault" {
  name     = "Vault"
  target   = "vault.example.com:8200"
  insecure = true
  port     = 9000
  protocol = "http1"
  apply_header "Authorization" {
    secret = "token"
  }
  apply_header "X-Scoped" {
    value           = "v"
    service_account = "sa@example.com"
    scopes          = ["https://www.googleapis.com/auth/cloud-platform", "openid"]
  }
  apply_query "key" {
    value  = "k"
    secret = "token"
  }
  require_jwt {
    jwks_url = "https://example.com/.well-known/jwks.json"
  }
  operation "list" {
    name        = "List"
    method      = "GET"
    path        = "/v1/items"
    description = "Lists items"
    apply_header "X-Op" {
      value = "1"
    }
  }
  operation "create" {
    method = "POST"
    path   = "/v1/items"
  }
}
calling "plain" {
  target   = "plain.example.com"
  insecure = false
}

serving "app" {
  name     = "App"
  backend  = "nomad:app"
  port     = 7000
  tunnel   = "t1"
  protocol = "http2"
  require_basic {
    users = "alice:$apr1$hash\n"
  }
  require_atproto {
    handles = ["alice.bsky.social"]
    dids    = ["did:plc:abc", "did:web:example.com"]
  }
  require_apikey {
    users = "ci:aGFzaA=="
    authority {
      address         = "apikeys.googleapis.com"
      service_account = "sa@example.com"
      scopes          = ["s1"]
      service         = "app.endpoints.example.cloud.goog"
    }
    exclude = ["/healthz"]
  }
  grpc_json {
    services = ["pkg.v1.Service"]
  }
  operation "get" {
    method = "GET"
    path   = "/get"
  }
}
serving "bare" {
  backend = "localhost:9"
  grpc_json { services = [] }
}

ingress "app.example.com" {
  name     = "Ingress"
  backend  = "serving:app"
  protocol = "http2"
  oauth_client "google" {
    name             = "Google"
    description      = "Google sign-in"
    client_id        = "cid"
    client_secret    = "csecret"
    server           = "accounts.google.com"
    authorize_url    = "https://accounts.google.com/o/oauth2/v2/auth"
    access_token_url = "https://oauth2.googleapis.com/token"
    authorize_parameter {
      name  = "prompt"
      value = "consent"
    }
    authorize_parameter {
      name  = "access_type"
      value = "offline"
    }
    access_token_parameter {
      name  = "audience"
      value = "x"
    }
    scopes = ["openid", "email"]
  }
  atproto_client {
    name   = "QX"
    scopes = ["atproto"]
    local  = 8123
    key    = "k"
  }
}

block "203.0.113.7" {
  prefix_len  = 32
  description = "scanner"
  created     = "2026-12-17T02:00:00+01:00"
}
block "198.51.100.0" {}
