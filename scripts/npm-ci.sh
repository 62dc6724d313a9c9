# Sourced by the scripts that need a folder's locked npm packages.
#   npm_ci_when_changed DIR
# runs `npm ci` in DIR unless its node_modules was installed from the same
# package-lock.json (a copy of it is kept in node_modules as a stamp).
npm_ci_when_changed() {
  local stamp=$1/node_modules/.installed-from-package-lock.json
  if ! cmp -s "$1/package-lock.json" "$stamp"; then
    (cd "$1" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$1/package-lock.json" "$stamp"
  fi
}
