"""Makes the one test PKI layout with the openssl command.

Layout of the folder (see tests/fakes/README.md):
  ca.pem, ca.der          the test CA (PEM and DER)
  <leaf>.pem              a leaf certificate (PEM, the leaf alone)
  <leaf>.key.pem          its private key, PKCS#8 PEM, unencrypted
Leaves: localhost (DNS localhost + IP 127.0.0.1), expired (same names, validity in 2020),
wronghost (DNS wrong.invalid only), selfsigned (localhost names, signed by itself, not the CA),
cloud.vesku.test (CN and DNS name cloud.vesku.test: the fakes in a network namespace, which the hosts there
reach by that name through their own hosts file; tests/e2e/netns/).

The standard library cannot make certificates, so the openssl command does the work. The folder
is built beside its final place and renamed into it, so a reader never sees half a layout.

Run: python3 -m fakekit.pki --out DIR
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

NETNS_NAME = "cloud.vesku.test"
LEAVES = ("localhost", "expired", "wronghost", "selfsigned", NETNS_NAME)
# 127.0.0.2 is the login pages' foreign site (webservice/login.py).
LOCAL_NAMES = "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2"

_CA_CONF = """\
[ ca ]
default_ca = test_ca
[ test_ca ]
dir = {work}
database = $dir/index.txt
new_certs_dir = $dir/issued
serial = $dir/serial
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
[ anything ]
commonName = supplied
[ leaf_ext ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth,clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = {san}
[ req ]
distinguished_name = dn
[ dn ]
[ ca_ext ]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ self_ext ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = {san}
"""


def _asn1_time(seconds):
    return time.strftime("%Y%m%d%H%M%SZ", time.gmtime(seconds))


def _run(*args):
    result = subprocess.run(["openssl", *args], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (args[0], result.stderr.strip()))


def _key(path):
    # genpkey writes PKCS#8 ("BEGIN PRIVATE KEY"), the form every user of the layout reads.
    _run("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", path)


def _conf(work, san):
    path = os.path.join(work, "ca-%d.cnf" % abs(hash(san)))
    with open(path, "w") as f:
        f.write(_CA_CONF.format(work=work, san=san))
    return path


def _signed_leaf(out, work, name, san, dates):
    key = os.path.join(out, name + ".key.pem")
    csr = os.path.join(work, name + ".csr")
    _key(key)
    _run("req", "-new", "-key", key, "-subj", "/CN=" + name, "-out", csr, "-config", _conf(work, san))
    _run("ca", "-batch", "-notext", "-config", _conf(work, san), "-extensions", "leaf_ext",
         "-cert", os.path.join(out, "ca.pem"), "-keyfile", os.path.join(work, "ca.key.pem"),
         "-in", csr, "-out", os.path.join(out, name + ".pem"), *dates)


def make_layout(out):
    """Builds the layout into the folder out (replacing what is there). Raises on failure."""
    out = os.path.abspath(out)
    parent = os.path.dirname(out)
    os.makedirs(parent, exist_ok=True)
    staging = tempfile.mkdtemp(prefix=".pki-", dir=parent)
    work = tempfile.mkdtemp(prefix="pki-work-")
    try:
        os.makedirs(os.path.join(work, "issued"))
        open(os.path.join(work, "index.txt"), "w").close()
        with open(os.path.join(work, "serial"), "w") as f:
            f.write(os.urandom(8).hex() + "\n")
        # Valid from a day back, so a clock a little behind the maker's still accepts the layout.
        now = time.time()
        valid = ["-startdate", _asn1_time(now - 86400), "-enddate", _asn1_time(now + 3650 * 86400)]
        ca_key = os.path.join(work, "ca.key.pem")
        _key(ca_key)
        ca_csr = os.path.join(work, "ca.csr")
        _run("req", "-new", "-key", ca_key, "-subj", "/CN=Vesku Test CA", "-out", ca_csr,
             "-config", _conf(work, LOCAL_NAMES))
        _run("ca", "-batch", "-notext", "-selfsign", "-config", _conf(work, LOCAL_NAMES),
             "-extensions", "ca_ext", "-keyfile", ca_key, "-in", ca_csr,
             "-out", os.path.join(staging, "ca.pem"), *valid)
        _run("x509", "-in", os.path.join(staging, "ca.pem"), "-outform", "DER",
             "-out", os.path.join(staging, "ca.der"))
        _signed_leaf(staging, work, "localhost", LOCAL_NAMES, valid)
        _signed_leaf(staging, work, "expired", LOCAL_NAMES,
                     ["-startdate", "20200101000000Z", "-enddate", "20200102000000Z"])
        _signed_leaf(staging, work, "wronghost", "DNS:wrong.invalid", valid)
        _signed_leaf(staging, work, NETNS_NAME, "DNS:" + NETNS_NAME, valid)
        self_key = os.path.join(staging, "selfsigned.key.pem")
        _key(self_key)
        _run("req", "-x509", "-new", "-key", self_key, "-subj", "/CN=localhost", "-days", "3650",
             "-config", _conf(work, LOCAL_NAMES), "-extensions", "self_ext",
             "-out", os.path.join(staging, "selfsigned.pem"))
        for name in os.listdir(staging):
            os.chmod(os.path.join(staging, name), 0o600 if name.endswith(".key.pem") else 0o644)
        os.chmod(staging, 0o755)
        if os.path.isdir(out):
            old = tempfile.mkdtemp(prefix=".pki-old-", dir=parent)
            os.rename(out, os.path.join(old, "pki"))
            os.rename(staging, out)
            shutil.rmtree(old, ignore_errors=True)
        else:
            os.rename(staging, out)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(staging, ignore_errors=True)
    return out


def has_layout(folder):
    """True when folder holds the CA and the localhost leaf, the least a fake needs to serve."""
    return all(os.path.isfile(os.path.join(folder, n))
               for n in ("ca.pem", "ca.der", "localhost.pem", "localhost.key.pem"))


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m fakekit.pki", description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, help="folder to (re)create with the layout")
    args = parser.parse_args(argv)
    try:
        print(make_layout(args.out))
    except (OSError, RuntimeError) as e:
        print("test PKI: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
