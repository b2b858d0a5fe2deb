"""The simulated scanner of the stand-in scan-core library, as the
installation and front-end tests register and scan it."""


def available():
    return False


def why_unavailable():
    return "the stand-in scan-core library offers no simulated scanner in this tree"


def register_network_scanner(netdev, model_dir, tool):
    raise NotImplementedError


def unregister(model_dir):
    pass
