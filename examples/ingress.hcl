# Ingress mode: a TLS gateway for host names on the HTTP and HTTPS ports. Each host has a
# backend; callers that ask for a host QX does not serve are blocked for good.
#
#   curl -s --resolve app.localhost:8443:127.0.0.1 -k https://app.localhost:8443/headers
#   curl -s -H 'Host: app.localhost' http://127.0.0.1:8080/headers
#
# Ports below 1024 need Envoy to hold the capability to bind them, so this example uses
# 8080 and 8443 (the defaults are 80 and 443).

http_port  = 8080
https_port = 8443

# A throw-away self-signed certificate for app.localhost (valid for 100 years). For a real
# host make your own (openssl, or the terminal UI's certificate screen, which also gets
# certificates from an ACME authority such as Let's Encrypt).
certificate "app.localhost" {
  name        = "app.localhost (self-signed)"
  domain      = "app.localhost"
  authority   = "self-signed"
  private_key = <<END
-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg83IQrMi13icSKjdB
Pl6MVPNS1evQusREKMp2NRTHbwChRANCAATdJGUcGkvli0YhtKcmgTJQFkc7vMCB
nZ6zSBF227ctqaztL6ohwCcO9qJ5JjoFlH9wUnecDB8x9B/CsrsUuyNh
-----END PRIVATE KEY-----
END
  contents    = <<END
-----BEGIN CERTIFICATE-----
MIIBoTCCAUegAwIBAgIUeMEgwAUMngt2ZaQslKeFGxr0MQYwCgYIKoZIzj0EAwIw
GDEWMBQGA1UEAwwNYXBwLmxvY2FsaG9zdDAgFw0yNjEyMTcxMTU1MzNaGA8yMTI2
MTEyMzExNTUzM1owGDEWMBQGA1UEAwwNYXBwLmxvY2FsaG9zdDBZMBMGByqGSM49
AgEGCCqGSM49AwEHA0IABN0kZRwaS+WLRiG0pyaBMlAWRzu8wIGdnrNIEXbbty2p
rO0vqiHAJw72onkmOgWUf3BSd5wMHzH0H8KyuxS7I2GjbTBrMB0GA1UdDgQWBBQi
V0vaz+OtNOnJaIeuXNafQo82+jAfBgNVHSMEGDAWgBQiV0vaz+OtNOnJaIeuXNaf
Qo82+jAPBgNVHRMBAf8EBTADAQH/MBgGA1UdEQQRMA+CDWFwcC5sb2NhbGhvc3Qw
CgYIKoZIzj0EAwIDSAAwRQIgSGsED/q3OH0NRjV86phjXj97nV3xjxUO/jFQHJEk
T+cCIQCi6oMYoIyuGzDZQtuocJ2BIN5wQ/L0f9hKPq9P1XLI8A==
-----END CERTIFICATE-----
END
}

ingress "app.localhost" {
  name    = "App"
  backend = "internal:echo"
}

# Source addresses refused on both ports: one address, and a whole range.
block "192.0.2.10" {
  description = "example: a single address"
}

block "198.51.100.0" {
  prefix_len  = 24
  description = "example: a /24 range"
}
