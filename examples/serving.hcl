# Serving mode: Envoy publishes an application's API on a TCP port (on every address)
# and QX checks each caller before the request reaches the application. Both APIs here
# use QX's built-in echo server as the application; put your own as the backend
# ("127.0.0.1:3000", "localhost:8080", "nomad:job:service", "serving:<id>", ...).
#
#   curl -s -H 'api-key: ci-example-key' http://127.0.0.1:9201/headers   # 200, user-name: ci
#   curl -s -o /dev/null -w '%{http_code}\n' http://127.0.0.1:9201/      # 401
#   curl -s -u admin:example-password http://127.0.0.1:9202/headers      # 200
#
# The keys and passwords below are examples: make your own (see the guide).

# API keys in the "api-key" header. One line per key holder: a name, ":", "{SHA}" and the
# Base64 SHA-1 digest of the key:  printf %s 'the key' | openssl sha1 -binary | base64
serving "orders" {
  name    = "Orders"
  backend = "internal:echo"
  port    = 9201
  require_apikey {
    users = <<END
ci:{SHA}Ql0U3PhVC+B2xUMmsv+av4kytpA=
END
  }
  operation "list" {
    name   = "List orders"
    method = "GET"
    path   = "/orders"
  }
}

# Basic authentication, checked by Envoy: htpasswd lines in the {SHA} form, made the
# same way from the password.
serving "admin" {
  name    = "Admin"
  backend = "internal:echo"
  port    = 9202
  require_basic {
    users = <<END
admin:{SHA}VV2iDfINQXLgDxtz18OUOAIFUnA=
END
  }
}
