"""An application that imports requests and prints its version."""

import requests

print(requests.__version__)
