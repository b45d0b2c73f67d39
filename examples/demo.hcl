# The demonstration that `make run` imports into a new data home: three APIs on QX's
# built-in echo server, which answers every request with what it received.
#
#   curl -s http://127.0.0.1:9082/headers
#
# goes through the calling API "demo-secret" (which adds the header X-Demo-Token from the
# secret "demo-token"), then through the serving API "demo-echo" to the echo server. Both
# exchanges show up in the terminal UI's traffic list.

secret "demo-token" {
  name  = "Demo token"
  value = "demo-only-not-a-real-token"
}

# Serving mode: Envoy listens on port 9080 and hands every request to the echo server.
serving "demo-echo" {
  name    = "Echo"
  backend = "internal:echo"
  port    = 9080
}

# Calling mode: an application calls 127.0.0.1:9081; Envoy forwards to the serving API.
calling "demo-call" {
  name   = "Echo, plain"
  target = "127.0.0.1:9080"
  port   = 9081
}

# The same target, with a header whose value comes from a stored secret.
calling "demo-secret" {
  name   = "Echo + secret"
  target = "127.0.0.1:9080"
  port   = 9082
  apply_header "X-Demo-Token" {
    secret = "demo-token"
  }
}
